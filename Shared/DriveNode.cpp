/*
 * Converts drive nodes to and from JSON, compares and hashes them, and works out their place in
 * the folder tree. Stored text goes through decode into fromJSON, and encode takes the way back
 * through toJSON. Equality and hashing form a pair: texts that compare by canonical equivalence
 * are hashed in NFC form, so equal nodes get equal hashes. Promotion to a base parent first asks
 * whether the node's directory is a top-level folder, then returns a node with its parent id
 * adjusted; the node it is called on stays as it was.
 */
#include "Shared/DriveNode.h"

#include "Platform/Unicode.h"

#include <algorithm>
#include <functional>
#include <string_view>

using nlohmann::json;
using nlohmann::ordered_json;
using namespace JSONCoding;

std::string rawValue(NodeType type) {
    switch (type) {
        case NodeType::base: return "base";
        case NodeType::folder: return "folder";
        case NodeType::file: return "file";
        case NodeType::shortcut: return "shortcut";
        case NodeType::unknown: return "unknown";
    }
    // Reached only when the value is none of the enumerators, for instance after a cast from a
    // number.
    return "unknown";
}

std::optional<NodeType> nodeTypeFromRaw(const std::string& raw) {
    // Compares against rawValue, so each spelling is written once. A new type must be added to
    // this list too, or its text would decode as unknown.
    for (NodeType t : {NodeType::base, NodeType::folder, NodeType::file, NodeType::shortcut, NodeType::unknown}) {
        if (rawValue(t) == raw) return t;
    }
    return std::nullopt;
}

NodeType nodeTypeDecoding(const std::string& text) {
    std::string lower = text;
    // std::tolower is undefined for negative values, which a plain char can have for non-ASCII
    // bytes, hence the unsigned char. "Folder" becomes "folder" and is recognised.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return nodeTypeFromRaw(lower).value_or(NodeType::unknown);
}

namespace {
// Two absent texts are equal, but an absent text and an empty one are not.
bool textEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || Platform::Unicode::canonicallyEqual(*a, *b);
}

// The seed is mixed with shifted copies of itself, so the order of the calls matters: the same
// values combined in another order generally give another hash.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

template <typename T>
void combineOptional(std::size_t& seed, const std::optional<T>& v) {
    // Presence is mixed in first, which sets an absent value apart from a present one that hashes
    // to 0.
    combine(seed, v.has_value());
    if (v) combine(seed, std::hash<T>{}(*v));
}

void combineText(std::size_t& seed, const std::optional<std::string>& v) {
    combine(seed, v.has_value());
    // std::hash works on bytes, so without NFC two spellings that textEqual accepts could hash
    // differently, and a hashed container would miss the equal entry.
    if (v) combine(seed, std::hash<std::string>{}(Platform::Unicode::nfc(*v)));
}
}  // namespace

bool FileProtected::operator==(const FileProtected& other) const {
    return userId == other.userId && textEqual(userName, other.userName);
}

std::size_t FileProtected::hash() const {
    std::size_t seed = 0;
    combineOptional(seed, userId);
    combineText(seed, userName);
    return seed;
}

FileProtected FileProtected::fromJSON(const json& j) {
    requireObject(j, "fileProtected");
    return FileProtected{optionalInt64(j, "userId"), optionalString(j, "userName")};
}

ordered_json FileProtected::toJSON() const {
    ordered_json out = ordered_json::object();
    put(out, "userId", userId);
    put(out, "userName", userName);
    return out;
}

DriveNode DriveNode::fromJSON(const json& j) {
    requireObject(j, "node");
    DriveNode n;
    n.nodeId = requiredString(j, "nodeId");
    // The key has to be there, but its value may be anything: text that is not recognised gives
    // unknown instead of failing the whole node.
    n.nodeType = nodeTypeDecoding(requiredString(j, "nodeType"));
    n.name = requiredString(j, "name");
    n.parentDirectory = optionalString(j, "parentDirectory");
    n.parentNodeId = optionalString(j, "parentNodeId");
    n.creationTime = optionalString(j, "creationTime");
    n.lastAccessTime = optionalString(j, "lastAccessTime");
    n.lastWriteTime = optionalString(j, "lastWriteTime");
    n.changeTime = optionalString(j, "changeTime");
    n.size = optionalInt64(j, "size");
    n.allocationSize = optionalInt64(j, "allocationSize");
    n.attributes = optionalInt64(j, "attributes");
    n.serverTimestamp = optionalString(j, "serverTimestamp");
    n.driveTimestamp = optionalInt64(j, "driveTimestamp");
    n.driveId = optionalString(j, "driveId");
    n.isTemporaryFile = optionalBool(j, "isTemporaryFile");
    n.viewPermission = optionalBool(j, "viewPermission");
    n.editPermission = optionalBool(j, "editPermission");
    n.adminPermission = optionalBool(j, "adminPermission");
    n.virusScanStatus = optionalInt64(j, "virusScanStatus");
    // The nested object is decoded only when the key is found; otherwise the member stays absent.
    if (const json* fp = member(j, "fileProtected")) n.fileProtected = FileProtected::fromJSON(*fp);
    n.hash = optionalString(j, "hash");
    n.promotedFromParentNodeId = optionalString(j, "promotedFromParentNodeId");
    return n;
}

ordered_json DriveNode::toJSON() const {
    ordered_json out = ordered_json::object();
    // These three are written even when empty, because fromJSON requires them.
    out["nodeId"] = nodeId;
    // The type is written from the enumerator, so the text it was read from is not kept: "FOLDER"
    // comes back as "folder", and an unrecognised type as "unknown".
    out["nodeType"] = rawValue(nodeType);
    out["name"] = name;
    put(out, "parentDirectory", parentDirectory);
    put(out, "parentNodeId", parentNodeId);
    put(out, "creationTime", creationTime);
    put(out, "lastAccessTime", lastAccessTime);
    put(out, "lastWriteTime", lastWriteTime);
    put(out, "changeTime", changeTime);
    put(out, "size", size);
    put(out, "allocationSize", allocationSize);
    put(out, "attributes", attributes);
    put(out, "serverTimestamp", serverTimestamp);
    put(out, "driveTimestamp", driveTimestamp);
    put(out, "driveId", driveId);
    put(out, "isTemporaryFile", isTemporaryFile);
    put(out, "viewPermission", viewPermission);
    put(out, "editPermission", editPermission);
    put(out, "adminPermission", adminPermission);
    put(out, "virusScanStatus", virusScanStatus);
    if (fileProtected) out["fileProtected"] = fileProtected->toJSON();
    put(out, "hash", hash);
    put(out, "promotedFromParentNodeId", promotedFromParentNodeId);
    return out;
}

DriveNode DriveNode::decode(const std::string& bytes) { return fromJSON(parse(bytes)); }

std::string DriveNode::encode() const { return dump(toJSON()); }

// A new member has to be added here, in hashValue, in fromJSON and in toJSON. If it were hashed
// but not compared, equal nodes could get different hashes.
bool DriveNode::operator==(const DriveNode& o) const {
    return textEqual(nodeId, o.nodeId) && nodeType == o.nodeType && textEqual(name, o.name) &&
           textEqual(parentDirectory, o.parentDirectory) && textEqual(parentNodeId, o.parentNodeId) &&
           textEqual(creationTime, o.creationTime) && textEqual(lastAccessTime, o.lastAccessTime) &&
           textEqual(lastWriteTime, o.lastWriteTime) && textEqual(changeTime, o.changeTime) && size == o.size &&
           allocationSize == o.allocationSize && attributes == o.attributes &&
           textEqual(serverTimestamp, o.serverTimestamp) && driveTimestamp == o.driveTimestamp &&
           textEqual(driveId, o.driveId) && isTemporaryFile == o.isTemporaryFile &&
           viewPermission == o.viewPermission && editPermission == o.editPermission &&
           adminPermission == o.adminPermission && virusScanStatus == o.virusScanStatus &&
           fileProtected == o.fileProtected && textEqual(hash, o.hash) &&
           textEqual(promotedFromParentNodeId, o.promotedFromParentNodeId);
}

std::size_t DriveNode::hashValue() const {
    std::size_t seed = 0;
    combineText(seed, nodeId);
    combine(seed, std::hash<std::string>{}(rawValue(nodeType)));
    for (const auto* t : {&name}) combineText(seed, *t);
    // Each text mixes in its presence as well as its value, so the same text held in parentNodeId
    // instead of parentDirectory does not amount to the same input.
    for (const auto* t : {&parentDirectory, &parentNodeId, &creationTime, &lastAccessTime, &lastWriteTime, &changeTime}) {
        combineText(seed, *t);
    }
    combineOptional(seed, size);
    combineOptional(seed, allocationSize);
    combineOptional(seed, attributes);
    combineText(seed, serverTimestamp);
    combineOptional(seed, driveTimestamp);
    combineText(seed, driveId);
    for (const auto* b : {&isTemporaryFile, &viewPermission, &editPermission, &adminPermission}) combineOptional(seed, *b);
    combineOptional(seed, virusScanStatus);
    combine(seed, fileProtected.has_value());
    // Uses the nested hash, which follows the same NFC rule for the user name.
    if (fileProtected) combine(seed, fileProtected->hash());
    combineText(seed, hash);
    combineText(seed, promotedFromParentNodeId);
    return seed;
}

std::string DriveNode::path() const {
    // A base node lies directly under the root, so its parentDirectory is not looked at.
    if (nodeType == NodeType::base) return "/" + name;
    std::string parent = parentDirectory.value_or("");
    // Drops one trailing slash so that the join does not double it: "/Docs/" and "a.txt" give
    // "/Docs/a.txt". A parent of "/" becomes empty, and like an absent parent it gives "/a.txt".
    if (!parent.empty() && parent.back() == '/') parent.pop_back();
    return parent + "/" + name;
}

// Counts the non-empty pieces between slashes in parentDirectory and wants exactly one. "/Docs"
// and "/Docs/" have one, "/Docs/2024" has two, and "/" or an absent directory has none.
bool DriveNode::isInTopLevelFolder() const {
    if (nodeType == NodeType::base) return false;
    const std::string_view parent = parentDirectory ? std::string_view(*parentDirectory) : std::string_view();
    int pieces = 0;
    std::size_t start = 0;
    while (start <= parent.size()) {
        std::size_t slash = parent.find('/', start);
        std::size_t end = slash == std::string::npos ? parent.size() : slash;
        // The empty pieces made by leading, trailing or doubled slashes are not counted.
        if (end > start) ++pieces;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return pieces == 1;
}

// A node of a top-level folder belongs under the base node of that name: the service may report
// another parent id for it, which is kept in promotedFromParentNodeId so requests can send it back.
DriveNode DriveNode::promotedToBaseParent(const std::vector<DriveNode>& candidates) const {
    if (nodeType == NodeType::base) {
        // A base folder lies at the top whatever parent the service names for it (none, "", or an id
        // of its own): stored without one, it is listed and reported at the top like every other.
        if (!parentNodeId) return *this;
        DriveNode copy = *this;
        // The reported id is kept before the parent is cleared. A second call on the result finds
        // no parent and returns it unchanged, so the kept id survives.
        copy.promotedFromParentNodeId = parentNodeId;
        copy.parentNodeId.reset();
        return copy;
    }
    if (!isInTopLevelFolder()) {
        DriveNode copy = *this;
        // Outside a top-level folder the parent id stands as reported, so an id kept from an
        // earlier promotion no longer applies and is cleared.
        copy.promotedFromParentNodeId.reset();
        return copy;
    }
    const DriveNode* base = nullptr;
    for (const auto& c : candidates) {
        // Names compare as texts do everywhere in memory: by canonical equivalence, so a folder
        // path in decomposed form still finds its base node.
        if (c.nodeType == NodeType::base && parentDirectory &&
            Platform::Unicode::canonicallyEqual("/" + c.name, *parentDirectory)) {
            base = &c;
            break;
        }
    }
    // With no matching base node among the candidates, the node keeps its parent id and any id
    // already kept.
    if (!base) return *this;
    // A node already under its base is returned as it is. Without this check, a second promotion
    // would overwrite the kept service id with the id of the base node.
    if (parentNodeId && Platform::Unicode::canonicallyEqual(*parentNodeId, base->nodeId)) return *this;
    DriveNode copy = *this;
    // For a node in "/Docs" with parent id "7" and a base node Docs with id "3", the result has
    // parent "3" and keeps "7". If the service gave no parent id, the kept one is absent too.
    copy.promotedFromParentNodeId = parentNodeId;
    copy.parentNodeId = base->nodeId;
    return copy;
}
