#pragma once
// The replies of the three listing endpoints: a folder's children, the ids changed since a time,
// and the changes after a cursor. Decoding is strict (one bad node fails the whole reply); encoding
// writes the same keys and leaves absent members out.
#include "Shared/DriveNode.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct NodesResponse {
    std::vector<DriveNode> nodes;
    std::optional<bool> exceedsLimit;

    static NodesResponse fromJSON(const nlohmann::json& j);
    static NodesResponse decode(const std::string& bytes);
    // What becomes of the nodes of a reply the service cut short (exceedsLimit true): kept as
    // listed, or dropped unread by a caller that lists the folder again level by level. A cut
    // reply's nodes are dropped only when its outline is plain (one object, every text and bracket
    // closed, "nodes" a list, "exceedsLimit" the literal true); any other reply is decoded whole.
    enum class CutNodes { kept, dropped };

    // The same for a reply kept in a file, read in pieces: a listing of a whole drive is never held
    // as text next to the nodes made of it. Throws DecodingError, also when the file cannot be read.
    static NodesResponse decodeFile(const std::filesystem::path& file, CutNodes cutNodes = CutNodes::kept);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    bool operator==(const NodesResponse&) const = default;
};

struct UpdatedNodesResponse {
    std::optional<std::vector<std::string>> nodeIds;
    std::optional<bool> exceedsLimit;

    static UpdatedNodesResponse fromJSON(const nlohmann::json& j);
    static UpdatedNodesResponse decode(const std::string& bytes);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    bool operator==(const UpdatedNodesResponse&) const = default;
};

struct SyncChangesResponse {
    std::optional<std::vector<DriveNode>> changes;
    std::optional<std::vector<std::string>> deletions;  // node ids
    std::string nextCursor;
    std::optional<bool> hasMore;

    static SyncChangesResponse fromJSON(const nlohmann::json& j);
    static SyncChangesResponse decode(const std::string& bytes);
    nlohmann::ordered_json toJSON() const;
    std::string encode() const;
    bool operator==(const SyncChangesResponse&) const = default;
};
