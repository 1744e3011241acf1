#pragma once
// The two records of the service that only the extension's own calls use.
#include "Shared/ModifyNodePayload.h"

#include <string>

// The answer of GET "nodes/file/<nodeId>": where the contents can be fetched with a plain GET.
struct DownloadURLResponse {
    std::string url;

    // Throws DecodingError for a body without a "url" text.
    static DownloadURLResponse decode(const std::string& bytes);
};

// The body of POST "nodes/move", for a move and for a rename alike.
struct MoveNodeRequest {
    ModifyNodePayload targetNode;  // the node as it shall be
    ModifyNodePayload sourceNode;  // the node as the client knows it now

    // "targetNode", "sourceNode", then "overwrittenNode" as null: nothing is overwritten.
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;  // throws EncodingError
};
