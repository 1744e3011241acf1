#pragma once
// DriveNode: one file or folder as the service describes it and as the database stores it.
#include "Shared/JSONCoding.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class NodeType { base, folder, file, shortcut, unknown };

std::string rawValue(NodeType type);
// Exact, case-sensitive match of the raw values; nothing for any other text.
std::optional<NodeType> nodeTypeFromRaw(const std::string& raw);
// The lenient form used when decoding JSON: lower-cased, and any other text is unknown.
NodeType nodeTypeDecoding(const std::string& text);

struct FileProtected {
    std::optional<std::int64_t> userId;
    std::optional<std::string> userName;

    bool operator==(const FileProtected& other) const;
    std::size_t hash() const;
    static FileProtected fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
};

struct DriveNode {
    std::string nodeId;
    NodeType nodeType = NodeType::unknown;
    std::string name;
    std::optional<std::string> parentDirectory;
    std::optional<std::string> parentNodeId;
    std::optional<std::string> creationTime;
    std::optional<std::string> lastAccessTime;
    std::optional<std::string> lastWriteTime;
    std::optional<std::string> changeTime;
    std::optional<std::int64_t> size;
    std::optional<std::int64_t> allocationSize;
    std::optional<std::int64_t> attributes;
    std::optional<std::string> serverTimestamp;
    std::optional<std::int64_t> driveTimestamp;
    std::optional<std::string> driveId;
    std::optional<bool> isTemporaryFile;
    std::optional<bool> viewPermission;
    std::optional<bool> editPermission;
    std::optional<bool> adminPermission;
    std::optional<std::int64_t> virusScanStatus;
    std::optional<FileProtected> fileProtected;
    std::optional<std::string> hash;
    std::optional<std::string> promotedFromParentNodeId;

    // Strict decoding (throws DecodingError); the 23 keys in declaration order when encoding,
    // absent members left out.
    static DriveNode fromJSON(const nlohmann::json& j);
    nlohmann::ordered_json toJSON() const;
    static DriveNode decode(const std::string& bytes);
    std::string encode() const;  // compact JSON text, as the json columns hold it; throws EncodingError

    // Texts compare by canonical equivalence; every field takes part.
    bool operator==(const DriveNode& other) const;
    std::size_t hashValue() const;

    bool isContainer() const { return nodeType == NodeType::base || nodeType == NodeType::folder; }
    // Protection of files in the shared folder (DriveNodeProtection.cpp).
    // parentDirectory (empty when absent) begins with "/共有フォルダ" under canonical equivalence: a
    // plain text prefix, so a sibling folder whose name begins with the same text counts too.
    bool isUnderSharedFolder() const;
    // A file of the shared folder that nobody protects, with the edit or the administrator right
    // (an absent right counts as none).
    bool canProtect() const;
    // A protected file of the shared folder, when there is no current user id (the service decides),
    // the current user protects it, or the user has the administrator right.
    bool canUnprotect(std::optional<std::int64_t> currentUserId) const;
    std::string path() const;
    bool isInTopLevelFolder() const;
    // Moves a node of a top-level folder under the base node of that name (see the .cpp).
    DriveNode promotedToBaseParent(const std::vector<DriveNode>& candidates) const;
};

struct DriveNodeHash {
    std::size_t operator()(const DriveNode& n) const { return n.hashValue(); }
};
