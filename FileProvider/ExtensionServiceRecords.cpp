/*
 * Decodes the download address and encodes the move request through the shared JSON helpers.
 */
#include "FileProvider/ExtensionServiceRecords.h"

#include "Shared/JSONCoding.h"

using namespace JSONCoding;

DownloadURLResponse DownloadURLResponse::decode(const std::string& bytes) {
    const json j = parse(bytes);
    requireObject(j, "download address");
    return {requiredString(j, "url")};
}

ordered_json MoveNodeRequest::toJSON() const {
    // The ordered type keeps insertion order; a plain json object would sort sourceNode ahead of
    // targetNode.
    ordered_json out = ordered_json::object();
    out["targetNode"] = targetNode.toJSON();
    out["sourceNode"] = sourceNode.toJSON();
    out["overwrittenNode"] = nullptr;
    return out;
}

std::string MoveNodeRequest::encode() const { return dump(toJSON()); }
