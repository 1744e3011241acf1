/*
 * Keeps a tree of nodes in memory and answers the drive's listing, change, upload and download
 * requests on it. Nodes sit in nodes_ and refer to each other by id, while attach and detach keep
 * child lists and name indexes in step. Changes draw rising stamps, which clients send back to
 * prove they saw the current version and which updatedSince searches. A folder changes at once in
 * modify, whereas a file passes through modify, uploadChunk and commit and changes only in the
 * last. The seeding methods throw on bad input; the request methods answer with a status or an
 * error reply.
 */
#include "Emulator/Drive.h"

#include "Emulator/Multipart.h"
#include "Emulator/TimeText.h"
#include "Platform/Files.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <zlib.h>

namespace Emulator {
namespace {

using nlohmann::json;

std::uint32_t crcOf(std::string_view bytes) {
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes the length as uInt; feed large buffers in slices.
    while (!bytes.empty()) {
        // A slice is at most 1 GiB, which fits uInt. A buffer of 2.5 GiB goes in as 1, 1 and 0.5
        // GiB, and the running crc makes the result the same as for one pass.
        auto slice = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), slice);
        bytes.remove_prefix(slice);
    }
    return static_cast<std::uint32_t>(crc);
}

std::string hashText(std::uint32_t crc) {
    // Eight hexadecimal digits and the terminating NUL. Leading zeros are kept, so a crc of 0x1a2b
    // becomes "00001a2b".
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

// The chunk size of the client's upload plan for a file of `size` bytes: 10 MiB, or more for files
// that would otherwise need more than 10,000 chunks.
std::int64_t plannedChunkSize(std::int64_t size) {
    constexpr std::int64_t tenMiB = 10 * 1024 * 1024;
    // The division rounds up, so 10,000 chunks are enough. Up to 104,857,600,000 bytes the 10 MiB
    // minimum holds; a file of 200,000,000,000 bytes gets chunks of 20,000,000.
    return std::max(tenMiB, (size + 9999) / 10000);
}

bool isContainerType(const std::string& type) { return type == "base" || type == "folder"; }

// Names the service accepts: not empty, no separator or NUL, not "." or "..".
bool isValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// These three readers give nullopt for a missing key as well as for a value of the wrong type.
// After payloadProblem has passed a payload, its required keys can be dereferenced without another
// check; those that may be null cannot.
std::optional<std::string> text(const json& body, const char* key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::int64_t> integer(const json& body, const char* key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
}

std::optional<bool> boolean(const json& body, const char* key) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

Reply invalid(const std::string& why) { return Reply::error(422, why, "INVALID_PAYLOAD"); }
Reply malformed(const std::string& why) { return Reply::error(400, why, "MALFORMED_PAYLOAD"); }
Reply notFound() { return Reply::error(404, "The node was not found.", "NODE_NOT_FOUND"); }

// The folder whose files can be protected.
const std::string sharedFolderPath = "/共有フォルダ";

// The keys of the node payload the client sends to nodes/modify, in both nodes of nodes/move and
// in every entry of nodes/delete. It always sends all of them (the optional ones as JSON null), so a
// payload without one is a client that lost a field, and with it perhaps the stamp that detects
// conflicts.
enum class Shape { text, integer, boolean, textOrNull, objectOrNull };
// payloadProblem walks this table in order and reports the first key that fails. A key added here
// becomes mandatory in modify, move and delete requests alike.
const std::pair<const char*, Shape> payloadKeys[] = {
    {"nodeId", Shape::text},           {"nodeType", Shape::text},          {"name", Shape::text},
    {"parentDirectory", Shape::text},  {"parentNodeId", Shape::text},      {"creationTime", Shape::text},
    {"lastAccessTime", Shape::text},   {"lastWriteTime", Shape::text},     {"changeTime", Shape::text},
    {"size", Shape::integer},          {"allocationSize", Shape::integer}, {"attributes", Shape::integer},
    {"serverTimestamp", Shape::textOrNull}, {"driveTimestamp", Shape::integer}, {"isTemporaryFile", Shape::boolean},
    {"viewPermission", Shape::boolean}, {"editPermission", Shape::boolean}, {"adminPermission", Shape::boolean},
    {"virusScanStatus", Shape::integer}, {"fileProtected", Shape::objectOrNull}, {"hash", Shape::textOrNull},
    {"driveId", Shape::text},
};

// Returns the text of the first problem, or nullopt for a well-formed payload. A missing key is a
// problem even where null is allowed. An integer must be written as one: 12 fits and 12.0 does
// not. Keys outside the table are ignored.
std::optional<std::string> payloadProblem(const json& payload, const std::string& what) {
    if (!payload.is_object()) return what + " must be a JSON object";
    for (const auto& [key, shape] : payloadKeys) {
        auto found = payload.find(key);
        if (found == payload.end()) return what + " lacks \"" + key + "\"";
        bool fits = false;
        switch (shape) {
        case Shape::text: fits = found->is_string(); break;
        case Shape::integer: fits = found->is_number_integer(); break;
        case Shape::boolean: fits = found->is_boolean(); break;
        case Shape::textOrNull: fits = found->is_string() || found->is_null(); break;
        case Shape::objectOrNull: fits = found->is_object() || found->is_null(); break;
        }
        if (!fits) return what + ": \"" + key + "\" has the wrong JSON type";
    }
    return std::nullopt;
}

}  // namespace

Drive::Drive(std::shared_ptr<Platform::Clock> clock) : clock_(std::move(clock)) {}

// Stamps are cut to milliseconds and rise strictly, even when the clock stands still or goes back.
// Three changes at .500 get .500, .501 and .502. Without the step two versions could share a
// stamp, and stampIsCurrent would take the older one for current.
Platform::TimePoint Drive::nextStamp() {
    auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(clock_->now());
    Platform::TimePoint next = now;
    if (next <= lastStamp_) next = lastStamp_ + std::chrono::milliseconds(1);
    lastStamp_ = next;
    return next;
}

// The parent gets the node's own stamp, so a change shows on the folder that holds it. Folders
// further up keep theirs.
void Drive::touch(Node& node) {
    node.stamp = nextStamp();
    if (Node* parent = find(node.parentId)) parent->stamp = node.stamp;
}

// For changes of name or place. An empty formerParentId, as rename passes it, finds no node and is
// skipped. Call it after the node is attached in its new place, since touch stamps the parent it
// has now.
void Drive::touchMoved(Node& node, const std::string& formerParentId) {
    touch(node);
    if (Node* former = find(formerParentId)) former->stamp = node.stamp;
    // Every node below has a new path now, and so a new version with the node's own stamp.
    std::vector<std::string> pending(node.children.begin(), node.children.end());
    // The subtree is walked with a list of ids instead of recursion, so its depth does not use up
    // the stack.
    while (!pending.empty()) {
        Node* below = find(pending.back());
        pending.pop_back();
        if (!below) continue;
        below->stamp = node.stamp;
        pending.insert(pending.end(), below->children.begin(), below->children.end());
    }
}

Drive::Node* Drive::find(const std::string& id) {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

const Drive::Node* Drive::find(const std::string& id) const {
    auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

// Resolves the id of a place that can hold children. A base folder answers to its own id and to
// its area id. A file gives null just as an unknown id does, so callers need no separate type
// check.
Drive::Node* Drive::container(const std::string& id) {
    Node* node = find(id);
    if (!node) {
        auto area = areaIds_.find(id);
        if (area != areaIds_.end()) node = find(area->second);
    }
    return node && isContainerType(node->type) ? node : nullptr;
}

// True only for a base whose area id differs from its own id. Where the two are equal the id is
// also the one reported to clients, so there is nothing to refuse.
bool Drive::isBaseOwnId(const std::string& id) const {
    const Node* node = find(id);
    return node && node->type == "base" && node->areaId != id;
}

// A payload that describes where a node is now (the node of nodes/delete, the sourceNode of
// nodes/move, the announcement of a new version) names the parent the service reported, which for
// a base folder's children is the area id. A new place may be named by the base's own id: that is
// all a client knows of a base folder.
std::optional<Reply> Drive::currentParentRefusal(const json& payload) const {
    auto parentId = text(payload, "parentNodeId");
    if (!parentId || allowBaseIdAsParent_ || !isBaseOwnId(*parentId)) return std::nullopt;
    return Reply::error(422, "A base folder's children name its area id as their parent, as the service reported it, not the base folder's own id.",
                        "PARENT_IS_BASE_ID");
}

std::string Drive::newId() {
    char text[96];
    // The counter fills the last group as twelve hexadecimal digits, so the first id ends in
    // 000000000001. Ids are predictable from run to run, and add still checks them against ids
    // given by a seed.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(++idCounter_));
    return text;
}

// Collects the names from the node up to its base and joins them in reverse. For file-1.txt the
// names come as file-1.txt, folder-1, Bulk and give "/Bulk/folder-1/file-1.txt".
std::string Drive::path(const Node& node) const {
    std::vector<const std::string*> names;
    for (const Node* at = &node; at; at = at->parentId.empty() ? nullptr : find(at->parentId)) names.push_back(&at->name);
    std::string out;
    for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + **it;
    return out;
}

std::string Drive::parentDirectory(const Node& node) const {
    if (node.parentId.empty()) return "/";
    const Node* parent = find(node.parentId);
    return parent ? path(*parent) : "/";
}

// Clients see a base folder only by its area id as a parent, while parentId inside holds the
// base's own id. Answers must go through here, or the client would send back a parent that
// currentParentRefusal rejects.
std::string Drive::reportedParentId(const Node& node) const {
    const Node* parent = find(node.parentId);
    if (parent && parent->type == "base") return parent->areaId;
    return node.parentId;
}

// Counts the steps up to the base: the base itself is 0, its child 1, a file in that child 2.
int Drive::depthOf(const Node& node) const {
    int depth = 0;
    for (const Node* at = &node; at && !at->parentId.empty(); at = find(at->parentId)) ++depth;
    return depth;
}

// A folder may lie at most `maxFolderDepth` deep (a base's direct child is 1 deep), a file at most
// one level deeper: in the deepest folder allowed. Moving a folder carries its whole subtree along,
// files included.
bool Drive::fitsDepth(const Node& node, const Node& parent, std::int64_t maxFolderDepth) const {
    std::int64_t deepestFolder = 0, deepestFile = 0;
    // The walk starts at the depth the node would have under its new parent. With a limit of 10, a
    // folder holding a subfolder with a file fits under a parent 8 deep: 9, 10 and 11 for the
    // file. Under a parent 9 deep the subfolder would reach 11 and the move is refused.
    std::vector<std::pair<const Node*, std::int64_t>> pending{{&node, depthOf(parent) + 1}};
    while (!pending.empty()) {
        auto [at, depth] = pending.back();
        pending.pop_back();
        if (isContainerType(at->type)) {
            deepestFolder = std::max(deepestFolder, depth);
            for (const auto& childId : at->children)
                if (const Node* child = find(childId)) pending.emplace_back(child, depth + 1);
        } else {
            deepestFile = std::max(deepestFile, depth);
        }
    }
    return deepestFolder <= maxFolderDepth && deepestFile <= maxFolderDepth + 1;
}

// Status 3 stands for too deep. The reason is added only when one has been configured.
json Drive::depthRefusal() const {
    json answer = {{"status", 3}};
    if (depthRefusalReason_) answer["reason"] = *depthRefusalReason_;
    return answer;
}

// Finds who holds a name in a folder. The node with the id except is not counted, so a node may
// keep its own name; an empty except leaves nobody out.
const Drive::Node* Drive::sibling(const Node& parent, const std::string& name, const std::string& except) const {
    auto found = parent.childByName.find(name);
    if (found == parent.childByName.end() || found->second == except) return nullptr;
    return find(found->second);
}

// Looks through the whole subtree, since deleting a folder would take a file that another user
// protects along with it. Protection by the same user does not count.
bool Drive::protectedByOther(const Node& node, std::int64_t userId) const {
    if (node.protectedBy && *node.protectedBy != userId) return true;
    for (const auto& childId : node.children)
        if (const Node* child = find(childId); child && protectedByOther(*child, userId)) return true;
    return false;
}

// A node counts as inside itself. That is what stops a folder from being moved into itself as well
// as into one of its descendants, either of which would cut a loop off from the tree.
bool Drive::isInside(const Node& node, const std::string& ancestorId) const {
    for (const Node* at = &node; at; at = at->parentId.empty() ? nullptr : find(at->parentId))
        if (at->id == ancestorId) return true;
    return false;
}

// Listings of a whole drive hold 100,000 nodes and more, so the node's JSON is written directly
// as text; the json value of a single node is parsed back from that same text.
void Drive::appendJSON(std::string& out, const Node& node, const std::string& parentDirectoryText) const {
    // Runs of characters that need no escape go in whole: a listing of a large folder is tens of MiB.
    auto quoted = [&out](const std::string& s) {
        out += '"';
        // plain marks where the run not yet written begins. For a"b the quote first writes out the
        // a, then its escape, and moves plain to the b, which the append after the loop writes.
        std::size_t plain = 0;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            // The cast lets bytes from 0x80 on through, so UTF-8 names are written unescaped. As
            // signed chars they would be negative and be taken for control characters.
            if (static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\') continue;
            out.append(s, plain, i - plain);
            plain = i + 1;
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            }
            }
        }
        out.append(s, plain, std::string::npos);
        out += '"';
    };
    // Each key brings its own leading comma, which is why nodeId is written by hand as the first
    // one.
    auto key = [&out](const char* name) {
        out += ",\"";
        out += name;
        out += "\":";
    };
    auto number = [&out](std::int64_t v) { out += std::to_string(v); };
    auto flag = [&out](bool v) { out += v ? "true" : "false"; };
    out += "{\"nodeId\":";
    quoted(node.id);
    key("nodeType"), quoted(node.type);
    key("name"), quoted(node.name);
    key("parentDirectory"), quoted(parentDirectoryText);
    // A base has no parent and so no such key. driveTimestamp, driveId and hash are likewise left
    // out when unset, whereas fileProtected is written as null.
    if (!node.parentId.empty()) key("parentNodeId"), quoted(reportedParentId(node));
    key("creationTime"), quoted(node.creationTime);
    key("lastAccessTime"), quoted(node.lastAccessTime);
    key("lastWriteTime"), quoted(node.lastWriteTime);
    key("changeTime"), quoted(node.changeTime);
    key("size"), number(node.size);
    key("allocationSize"), number(node.size);
    key("attributes"), number(node.attributes);
    key("serverTimestamp"), quoted(TimeText::format(node.stamp));
    if (node.driveTimestamp) key("driveTimestamp"), number(*node.driveTimestamp);
    if (node.driveId) key("driveId"), quoted(*node.driveId);
    key("isTemporaryFile"), flag(node.isTemporaryFile);
    key("viewPermission"), flag(node.view);
    key("editPermission"), flag(node.edit);
    key("adminPermission"), flag(node.admin);
    key("virusScanStatus"), number(node.virusScanStatus);
    key("fileProtected");
    if (node.protectedBy) {
        out += "{\"userId\":";
        number(*node.protectedBy);
        out += ",\"userName\":";
        quoted(node.protectedByName);
        out += "}";
    } else {
        out += "null";
    }
    if (node.crc) key("hash"), quoted(hashText(*node.crc));
    out += "}";
}

json Drive::toJSON(const Node& node, const std::string& parentDirectoryText) const {
    std::string text;
    appendJSON(text, node, parentDirectoryText);
    return json::parse(text);
}

// Links a node under the parentId and name it has now. The node must already be stored in nodes_
// and a non-empty parentId must name a stored node, because the parent is dereferenced unchecked.
void Drive::attach(Node& node) {
    if (node.parentId.empty()) {
        roots_.push_back(node.id);
    } else {
        Node* parent = find(node.parentId);
        parent->children.push_back(node.id);
        parent->childByName[node.name] = node.id;
    }
}

void Drive::detach(Node& node) {
    // The index entry is found by the node's present name and parent. So detach has to run before
    // either is changed, or the old name would stay taken in the old folder.
    if (!node.parentId.empty()) find(node.parentId)->childByName.erase(node.name);
    auto& list = node.parentId.empty() ? roots_ : find(node.parentId)->children;
    list.erase(std::remove(list.begin(), list.end(), node.id), list.end());
}

// Removes a node and everything below it. It does not unlink the node from its parent, so detach
// comes first, and the caller draws a stamp beforehand because each tombstone takes lastStamp_.
void Drive::erase(const std::string& id) {
    Node* node = find(id);
    if (!node) return;
    for (const auto& childId : std::vector<std::string>(node->children)) erase(childId);
    if (!node->areaId.empty()) areaIds_.erase(node->areaId);
    tombstones_.emplace_back(lastStamp_, id);
    nodes_.erase(id);
}

// Size and crc are kept even when contents are not retained. content then returns nullopt and
// downloadLink answers 204. A fresh string is made each time, so a download link given out earlier
// still leads to the old bytes.
void Drive::setContentOf(Node& node, const std::string& bytes) {
    node.size = static_cast<std::int64_t>(bytes.size());
    node.crc = crcOf(bytes);
    node.content = retainContents_ ? std::make_shared<const std::string>(bytes) : nullptr;
}

// ---- seeding and changes by other users ----

std::string Drive::add(const std::string& parentId, const std::string& type, const std::string& name,
                       const std::optional<std::string>& content, const std::optional<std::string>& id) {
    // Everything is checked before the first change, so an exception leaves the tree as it was.
    // Base names are compared among roots_, because bases have no parent whose name index could be
    // asked.
    if (!isValidName(name)) throw std::invalid_argument("invalid node name: " + name);
    if (type != "base" && type != "folder" && type != "file") throw std::invalid_argument("invalid node type: " + type);
    if (parentId.empty() != (type == "base")) throw std::invalid_argument("base folders, and only they, have no parent");
    Node* parent = parentId.empty() ? nullptr : container(parentId);
    if (!parentId.empty() && !parent) throw std::invalid_argument("no folder with id " + parentId);
    if (parent && sibling(*parent, name, {})) throw std::invalid_argument("name already taken: " + name);
    if (!parent && std::any_of(roots_.begin(), roots_.end(), [&](const std::string& r) { return find(r)->name == name; }))
        throw std::invalid_argument("name already taken: " + name);
    Node node;
    node.id = id ? *id : newId();
    // Node ids and area ids share one space: container accepts either, so an id used as both would
    // be ambiguous.
    if (nodes_.count(node.id) || areaIds_.count(node.id)) throw std::invalid_argument("node id already used: " + node.id);
    node.type = type;
    node.name = name;
    // parentId may have been given as an area id; the stored link is always the container's own
    // id, which attach and path rely on.
    node.parentId = parent ? parent->id : std::string();
    node.attributes = isContainerType(type) ? 16 : 128;
    std::string now = TimeText::format(clock_->now());
    node.creationTime = node.lastAccessTime = node.lastWriteTime = node.changeTime = now;
    if (type == "base") {
        node.areaId = "area-" + node.id;
        areaIds_[node.areaId] = node.id;
    }
    if (type == "file") setContentOf(node, content.value_or(std::string()));
    std::string newNodeId = node.id;
    // attach and touch work on the stored node, since the local one has been moved from. The id
    // was copied beforehand for the return value.
    auto& stored = nodes_.emplace(newNodeId, std::move(node)).first->second;
    attach(stored);
    touch(stored);
    return newNodeId;
}

void Drive::rename(const std::string& id, const std::string& name) {
    Node* node = find(id);
    if (!node) throw std::invalid_argument("no node " + id);
    if (!isValidName(name)) throw std::invalid_argument("invalid node name: " + name);
    Node* parent = find(node->parentId);
    if (parent && sibling(*parent, name, id)) throw std::invalid_argument("name taken");
    if (parent) {
        // Updates the name index in place rather than through detach and attach, so the node keeps
        // its position among its siblings. A base has no index entry, and only its name changes.
        parent->childByName.erase(node->name);
        parent->childByName[name] = id;
    }
    node->name = name;
    node->changeTime = TimeText::format(clock_->now());
    touchMoved(*node, {});
}

void Drive::move(const std::string& id, const std::string& newParentId) {
    Node* node = find(id);
    Node* parent = container(newParentId);
    if (!node || !parent || node->type == "base") throw std::invalid_argument("cannot move " + id);
    // This is tested while the tree is still unchanged. Once the folder hung below itself, walks
    // towards the root such as path would never end.
    if (isInside(*parent, node->id)) throw std::invalid_argument("cannot move a folder into itself");
    if (sibling(*parent, node->name, id)) throw std::invalid_argument("name taken in the new folder");
    std::string formerParentId = node->parentId;
    detach(*node);
    node->parentId = parent->id;
    attach(*node);
    touchMoved(*node, formerParentId);
}

void Drive::remove(const std::string& id) {
    Node* node = find(id);
    if (!node) throw std::invalid_argument("no node " + id);
    // Draws the one stamp that the parent and all tombstones of the subtree share, so updatedSince
    // reports the removal as a single moment.
    nextStamp();
    if (Node* parent = find(node->parentId)) parent->stamp = lastStamp_;
    detach(*node);
    erase(id);
}

void Drive::setContent(const std::string& id, const std::string& content) {
    Node* node = find(id);
    if (!node || node->type != "file") throw std::invalid_argument("no file " + id);
    setContentOf(*node, content);
    // Recorded at once as written, with no upload id, since this change does not pass through an
    // upload.
    contentEvents_.push_back({ContentEvent::Kind::written, id, {}, node->crc.value_or(0)});
    node->lastWriteTime = node->changeTime = TimeText::format(clock_->now());
    touch(*node);
}

// A userId of nullopt lifts the protection and drops the name with it. Unlike protect this works
// on a file in any folder and replaces another user's protection.
void Drive::setProtection(const std::string& id, std::optional<std::int64_t> userId, const std::string& userName) {
    Node* node = find(id);
    if (!node || node->type != "file") throw std::invalid_argument("no file " + id);
    node->protectedBy = userId;
    node->protectedByName = userId ? userName : std::string();
    touch(*node);
}

void Drive::setPermissions(const std::string& id, bool view, bool edit, bool admin) {
    Node* node = find(id);
    if (!node) throw std::invalid_argument("no node " + id);
    node->view = view;
    node->edit = edit;
    node->admin = admin;
    touch(*node);
}

void Drive::setVirusScanStatus(const std::string& id, std::int64_t status) {
    Node* node = find(id);
    if (!node) throw std::invalid_argument("no node " + id);
    node->virusScanStatus = status;
    touch(*node);
}

void Drive::seed(const json& list) {
    std::function<void(const json&, const std::string&)> seedLevel = [&](const json& level, const std::string& parentId) {
        if (!level.is_array()) throw std::invalid_argument("a seed level must be a list of nodes");
        for (const json& entry : level) {
            auto type = text(entry, "type");
            auto name = text(entry, "name");
            if (!type || !name) throw std::invalid_argument("every seed node needs a type and a name");
            std::optional<std::string> content = text(entry, "content");
            // A seed may give a size in place of contents and gets that many x characters: a size
            // of 3 gives "xxx". When content is present, even empty, the size is ignored.
            if (!content && entry.contains("size")) content = std::string(entry.at("size").get<std::size_t>(), 'x');
            std::string id = add(parentId, *type, *name, content, text(entry, "id"));
            Node& node = *find(id);
            if (auto area = text(entry, "areaId")) {
                // Replaces the area id that add generated for a base. If the seed gives the base's
                // own id, no entry is needed, because find already resolves it.
                areaIds_.erase(node.areaId);
                node.areaId = *area;
                if (*area != id) areaIds_[*area] = id;
            }
            if (auto by = entry.find("protectedBy"); by != entry.end())
                setProtection(id, by->at("userId").get<std::int64_t>(), by->value("userName", std::string()));
            // A key that is missing or not boolean falls back to viewable, editable and not
            // administered. The fields are set directly, without a new stamp.
            node.view = boolean(entry, "viewPermission").value_or(true);
            node.edit = boolean(entry, "editPermission").value_or(true);
            node.admin = boolean(entry, "adminPermission").value_or(false);
            if (auto children = entry.find("children"); children != entry.end()) seedLevel(*children, id);
        }
    };
    seedLevel(list, {});
}

// nodeCount includes the base and the folders. With 6 nodes and 2 files per folder it makes Bulk,
// folder-1 with two files, then folder-2 with one. A count of 0 for filesPerFolder is raised to 1.
void Drive::seedBulk(std::size_t nodeCount, std::size_t filesPerFolder) {
    if (nodeCount == 0) return;
    filesPerFolder = std::max<std::size_t>(filesPerFolder, 1);
    // Space is set aside in advance so that the table need not grow again and again while a large
    // drive is filled.
    nodes_.reserve(nodes_.size() + nodeCount);
    std::string base = add({}, "base", "Bulk");
    std::size_t made = 1, folderNumber = 0;
    while (made < nodeCount) {
        std::string folder = add(base, "folder", "folder-" + std::to_string(++folderNumber));
        ++made;
        for (std::size_t i = 1; i <= filesPerFolder && made < nodeCount; ++i, ++made)
            add(folder, "file", "file-" + std::to_string(i) + ".txt", "bulk " + std::to_string(made) + "\n");
    }
}

std::optional<json> Drive::node(const std::string& id) const {
    const Node* node = find(id);
    if (!node) return std::nullopt;
    return toJSON(*node);
}

std::optional<std::string> Drive::idForPath(const std::string& wanted) const {
    // There is no index by path, so each node's path is built and compared until one matches. That
    // costs time on a large drive.
    for (const auto& [id, node] : nodes_)
        if (path(node) == wanted) return id;
    return std::nullopt;
}

std::optional<std::string> Drive::content(const std::string& id) const {
    const Node* node = find(id);
    if (!node || !node->content) return std::nullopt;
    return *node->content;
}

// ---- listings ----

Reply Drive::index(const std::optional<std::string>& id, const std::optional<std::string>& depthText) const {
    std::optional<std::size_t> depth;
    if (depthText) {
        // At most six digits are accepted, which keeps std::stoul from overflowing or throwing.
        // "0" and "000" are refused as well as signs, spaces and an empty text.
        if (depthText->empty() || depthText->size() > 6 ||
            !std::all_of(depthText->begin(), depthText->end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoul(*depthText) == 0)
            return invalid("depth must be a positive whole number");
        depth = std::stoul(*depthText);
    }
    std::vector<std::pair<const Node*, std::string>> level;  // node and its parentDirectory
    if (id) {
        const Node* start = find(*id);
        if (!start) {
            // The start may be given as an area id, as clients know a base. A file as the start is
            // accepted and gives an empty list.
            auto area = areaIds_.find(*id);
            if (area != areaIds_.end()) start = find(area->second);
        }
        if (!start) return notFound();
        std::string startPath = path(*start);
        for (const auto& childId : start->children) level.emplace_back(find(childId), startPath);
    } else {
        for (const auto& rootId : roots_) level.emplace_back(find(rootId), "/");
    }
    // Breadth first, so a folder always comes before what it holds.
    std::string nodes = "{\"nodes\":[";
    // Room for the first level; a deeper listing grows from there. Room for the whole drive would map
    // and unmap tens of MiB for every small folder listed.
    nodes.reserve(640 * std::min(listingLimit_, level.size()) + 64);
    std::size_t count = 0;
    bool exceeds = false;
    const bool mayTruncate = !depth || *depth > 1;  // a single level is always listed whole
    for (std::size_t levelNumber = 1; !level.empty() && (!depth || levelNumber <= *depth); ++levelNumber) {
        std::vector<std::pair<const Node*, std::string>> next;
        for (const auto& [node, directory] : level) {
            // The flag is set only when a further node is actually met, so a drive of exactly
            // listingLimit_ nodes is listed whole without it. With a limit of 3 and two folders of
            // two files each, the answer holds both folders and one file.
            if (mayTruncate && count >= listingLimit_) {
                exceeds = true;
                break;
            }
            if (count++ > 0) nodes += ',';
            appendJSON(nodes, *node, directory);
            if (!node->children.empty()) {
                // The root directory already is the slash; adding another would give "//name".
                std::string here = directory == "/" ? "/" + node->name : directory + "/" + node->name;
                for (const auto& childId : node->children) next.emplace_back(find(childId), here);
            }
        }
        if (exceeds) break;
        level = std::move(next);
    }
    nodes += exceeds ? "],\"exceedsLimit\":true}" : "],\"exceedsLimit\":false}";
    return Reply{200, std::move(nodes), "application/json", nullptr};
}

Reply Drive::updatedSince(const std::string& timeText) const {
    auto since = TimeText::parse(timeText);
    if (!since) return invalid("the time is not in the form yyyy-MM-ddTHH:mm:ss.SSSZ");
    // Changed nodes and removed ones, oldest change first.
    std::vector<std::pair<Platform::TimePoint, std::string>> changed;
    // The comparison includes the given instant, so a client that passes the last stamp it saw
    // gets that change again rather than missing others with the same stamp.
    for (const auto& [id, node] : nodes_)
        if (node.stamp >= *since) changed.emplace_back(node.stamp, id);
    for (const auto& [stamp, id] : tombstones_)
        if (stamp >= *since && !nodes_.count(id)) changed.emplace_back(stamp, id);
    // Sorting comes before the cut, so what falls away is the newest. With a limit of 2 and
    // changes at t1, t2 and t3 the client gets t1 and t2 and can ask again from t2.
    std::sort(changed.begin(), changed.end());
    bool exceeds = changed.size() > updatedLimit_;
    if (exceeds) changed.resize(updatedLimit_);
    json ids = json::array();
    for (const auto& entry : changed) ids.push_back(entry.second);
    return Reply::json(200, {{"nodeIds", std::move(ids)}, {"exceedsLimit", exceeds}});
}

// ---- node results ----

std::optional<ScriptedResult> Drive::takeScript(const std::string& endpoint) {
    // Scripted results are used in the order they were queued, each for one answer. An empty queue
    // means normal handling.
    auto it = scripts_.find(endpoint);
    if (it == scripts_.end() || it->second.empty()) return std::nullopt;
    ScriptedResult result = it->second.front();
    it->second.pop_front();
    return result;
}

json Drive::scriptedAnswer(const ScriptedResult& script, const Node* node) const {
    json answer = {{"status", script.status}};
    if (script.reason) answer["reason"] = *script.reason;
    // The node is attached only to a conflict, only if the script asks for it, and only if it
    // exists; a script for a node still to be made has none to show.
    if (script.status == 1 && script.withConflictNode && node) answer["conflictNode"] = toJSON(*node);
    return answer;
}

bool Drive::stampIsCurrent(const json& payload, const Node& node) const {
    // No stamp means the client does not know which version it changes: as stale as a wrong one.
    auto seen = text(payload, "serverTimestamp");
    // The text must match the formatted stamp exactly; it is not parsed. The same instant written
    // in another form counts as stale.
    return seen && *seen == TimeText::format(node.stamp);
}

// Makes, renames or moves a folder at once, or announces a new version of a file and returns an
// upload id. Status 0 is done, 1 a conflict with the node in the way, 2 not permitted and 3 too
// deep; malformed requests get an HTTP error instead.
Reply Drive::modify(const json& body, const Caller& caller) {
    if (auto problem = payloadProblem(body, "the node")) return malformed(*problem);
    auto nodeId = *text(body, "nodeId"), type = *text(body, "nodeType"), name = *text(body, "name");
    auto parentId = *text(body, "parentNodeId");
    if (nodeId.empty()) return invalid("nodeId must not be empty");
    if (!isValidName(name)) return invalid("the name is not allowed");
    if (type != "file" && type != "folder") return invalid("only files and folders can be made or changed");
    Node* existing = find(nodeId);
    // Only an existing node has a parent the service has reported. For a new one the base's own id
    // is accepted.
    if (auto refusal = existing ? currentParentRefusal(body) : std::nullopt) return *refusal;
    // Taken after the payload checks, so a malformed request does not use up a scripted result,
    // but before permissions and conflicts, which the script overrides.
    if (auto script = takeScript("nodes/modify")) return Reply::json(200, scriptedAnswer(*script, existing));

    Node* parent = container(parentId);
    if (!parent) return notFound();
    // Both the folder and the node itself must be editable. This comes before the stamp check, so
    // a caller without the right gets 2 even with a stale stamp.
    if (!parent->edit || (existing && !existing->edit)) return Reply::json(200, {{"status", 2}});
    if (existing && existing->type != type) return invalid("the node type cannot change");
    if (existing && existing->protectedBy && *existing->protectedBy != caller.userId) return Reply::json(200, {{"status", 2}});
    // The stamp the client last saw must still be current, or someone else changed the node.
    if (existing && !stampIsCurrent(body, *existing))
        return Reply::json(200, {{"status", 1}, {"conflictNode", toJSON(*existing)}});
    if (const Node* taken = sibling(*parent, name, nodeId)) return Reply::json(200, {{"status", 1}, {"conflictNode", toJSON(*taken)}});
    if (existing && isInside(*parent, existing->id)) return invalid("a folder cannot move into itself");

    // Works on a copy, so a refusal further down leaves the stored node untouched. The copy keeps
    // what the request does not set, such as the permissions and the protection.
    Node announced = existing ? *existing : Node{};
    announced.id = nodeId;
    announced.type = type;
    announced.name = name;
    announced.parentId = parent->id;
    announced.children = existing ? existing->children : std::vector<std::string>{};
    const bool placed = !existing || existing->parentId != parent->id;  // made here or moved here
    // The children copied above let fitsDepth measure the whole subtree. A rename in place is not
    // measured, so a folder that already lies too deep can still be renamed.
    if (placed && !fitsDepth(announced, *parent, caller.maxFolderDepth)) return Reply::json(200, depthRefusal());
    std::string now = TimeText::format(clock_->now());
    auto timeOr = [&](const char* key, const std::string& fallback) { return text(body, key).value_or(fallback); };
    announced.creationTime = timeOr("creationTime", existing ? existing->creationTime : now);
    announced.lastAccessTime = timeOr("lastAccessTime", now);
    announced.lastWriteTime = timeOr("lastWriteTime", now);
    announced.changeTime = timeOr("changeTime", now);
    announced.attributes = *integer(body, "attributes");
    announced.driveTimestamp = integer(body, "driveTimestamp");
    announced.driveId = text(body, "driveId");
    announced.isTemporaryFile = *boolean(body, "isTemporaryFile");

    if (type == "folder") {
        // Folders carry no contents: they are made, renamed or moved at once.
        if (existing) {
            std::string formerParentId = existing->parentId;
            // detach needs the old name and parent, which the assignment overwrites; attach then
            // files the node under the new ones.
            detach(*existing);
            *existing = announced;
            attach(*existing);
            touchMoved(*existing, formerParentId);
            return Reply::json(200, {{"status", 0}, {"targetNode", toJSON(*existing)}});
        }
        announced.admin = true;
        auto& stored = nodes_.emplace(announced.id, std::move(announced)).first->second;
        attach(stored);
        touch(stored);
        return Reply::json(200, {{"status", 0}, {"targetNode", toJSON(stored)}});
    }

    announced.size = *integer(body, "size");
    if (announced.size < 0) return invalid("size must not be negative");
    std::string uploadId = Platform::Files::randomHex(16);
    // The announced file is not in the tree, so its directory is passed in from the parent. A new
    // file has no stamp yet, and the hash is left out because it is known only once the contents
    // have arrived.
    json target = toJSON(announced, path(*parent));
    if (!existing) target.erase("serverTimestamp");
    target.erase("hash");
    contentEvents_.push_back({ContentEvent::Kind::announced, nodeId, uploadId, 0});
    // The upload holds the whole announced node until commit, and the chunk total of 0 means that
    // no chunk has named one yet. If the client never commits, the tree does not change.
    uploads_[uploadId] = Upload{caller.userId, existing == nullptr, std::move(announced), 0, {}};
    return Reply::json(200, {{"status", 0}, {"uploadId", uploadId}, {"targetNode", std::move(target)}});
}

// sourceNode says which version the client saw, and targetNode gives the new name and parent. Only
// these two are taken from the target; the other keys must be present but do not change the node.
Reply Drive::moveRequest(const json& body, const Caller& caller) {
    if (!body.is_object()) return malformed("the body must be an object with targetNode and sourceNode");
    for (const char* key : {"targetNode", "sourceNode"}) {
        auto found = body.find(key);
        if (found == body.end()) return malformed(std::string("the body lacks \"") + key + "\"");
        if (auto problem = payloadProblem(*found, key)) return malformed(*problem);
    }
    const json& target = body["targetNode"];
    const json& source = body["sourceNode"];
    auto nodeId = *text(target, "nodeId"), name = *text(target, "name"), parentId = *text(target, "parentNodeId");
    if (text(source, "nodeId") != nodeId) return invalid("the two nodes must name the same node");
    if (!isValidName(name)) return invalid("the name is not allowed");
    if (auto refusal = currentParentRefusal(source)) return *refusal;
    Node* node = find(nodeId);
    if (auto script = takeScript("nodes/move")) return Reply::json(200, scriptedAnswer(*script, node));
    if (!node) return notFound();
    if (node->type == "base") return Reply::json(200, {{"status", 2}});
    Node* parent = container(parentId);
    if (!parent) return notFound();
    // The stamp is compared on the source node. A stamp in the target is not looked at.
    if (!stampIsCurrent(source, *node)) return Reply::json(200, {{"status", 1}, {"conflictNode", toJSON(*node)}});
    // Protection guards a file's own name and place; the folder around it may still move.
    if (!node->edit || !parent->edit || (node->protectedBy && *node->protectedBy != caller.userId))
        return Reply::json(200, {{"status", 2}});
    if (isInside(*parent, node->id)) return invalid("a folder cannot move into itself");
    if (const Node* taken = sibling(*parent, name, node->id)) return Reply::json(200, {{"status", 1}, {"conflictNode", toJSON(*taken)}});
    // A rename within the same folder does not change any depth, so it skips the test.
    if (node->parentId != parent->id && !fitsDepth(*node, *parent, caller.maxFolderDepth))
        return Reply::json(200, depthRefusal());
    std::string formerParentId = node->parentId;
    // The order matters: unlink under the old name and parent, change both, link again, and only
    // then stamp the node, both parents and the subtree.
    detach(*node);
    node->parentId = parent->id;
    node->name = name;
    node->changeTime = TimeText::format(clock_->now());
    attach(*node);
    touchMoved(*node, formerParentId);
    return Reply::json(200, {{"status", 0}, {"targetNode", toJSON(*node)}});
}

Reply Drive::deleteRequest(const json& body, const Caller& caller) {
    if (!body.is_array()) return malformed("the body must be a list of nodes");
    // All entries are checked before any is deleted, so one malformed entry fails the request with
    // nothing removed. In the second pass each entry succeeds or fails on its own, with results in
    // the order of the request.
    for (const json& entry : body) {
        if (auto problem = payloadProblem(entry, "every node")) return malformed(*problem);
        if (auto refusal = currentParentRefusal(entry)) return *refusal;
    }
    json results = json::array();
    for (const json& entry : body) {
        std::string nodeId = *text(entry, "nodeId");
        Node* node = find(nodeId);
        if (auto script = takeScript("nodes/delete")) {
            results.push_back(scriptedAnswer(*script, node));
            continue;
        }
        // Already gone: deleting it again changes nothing and succeeds.
        if (!node) {
            // This also covers a list that names a folder and then a file in it: the folder takes
            // the file along, and the file's own entry still gets status 0.
            results.push_back({{"status", 0}});
            continue;
        }
        if (protectedByOther(*node, caller.userId)) {
            results.push_back({{"status", 1}});
            continue;
        }
        // A base has no parent, so this may be null; the type test below refuses bases anyway.
        Node* parent = find(node->parentId);
        if (node->type == "base" || !node->edit || (parent && !parent->edit)) {
            results.push_back({{"status", 2}});
            continue;
        }
        // A folder's stamp moves with every change inside it, so only a file's stamp is held against the request.
        if (node->type == "file" && !stampIsCurrent(entry, *node)) {
            results.push_back({{"status", 1}, {"conflictNode", toJSON(*node)}});
            continue;
        }
        remove(nodeId);
        results.push_back({{"status", 0}});
    }
    return Reply::json(200, {{"results", std::move(results)}});
}

// ---- uploads ----

Reply Drive::uploadChunk(const std::string& uploadId, const std::string& contentType, const std::string& body,
                         const Caller& caller) {
    auto it = uploads_.find(uploadId);
    // Another user's upload is answered like an unknown one. An upload that was committed or
    // cancelled gives 410, which tells the client to announce the file again instead of retrying.
    if (it == uploads_.end() || it->second.userId != caller.userId) {
        if (finishedUploads_.count(uploadId)) return Reply::error(410, "The upload has ended.", "UPLOAD_GONE");
        return Reply::error(404, "The upload was not found.", "UPLOAD_NOT_FOUND");
    }
    Multipart::ChunkForm form;
    try {
        form = Multipart::parseChunkForm(contentType, body);
    } catch (const Multipart::MultipartError& error) {
        return Reply::error(400, std::string("Malformed chunk body: ") + error.what(), "MALFORMED_MULTIPART");
    }
    Upload& upload = it->second;
    // The first chunk fixes the total and later ones must repeat it; 0 stands for not yet known.
    // The form is parsed before this, so a malformed body leaves the upload as it was.
    if (upload.chunkTotal != 0 && upload.chunkTotal != form.chunkTotal)
        return Reply::error(400, "chunkTotal differs from the earlier chunks.", "CHUNK_TOTAL_MISMATCH");
    upload.chunkTotal = form.chunkTotal;
    Chunk chunk{form.chunk.size(), crcOf(form.chunk), nullptr};
    if (retainContents_) chunk.data = std::make_shared<const std::string>(form.chunk);
    // Stored by index, so chunks may arrive in any order and a chunk sent again replaces the
    // earlier one instead of being counted twice.
    upload.chunks[form.chunkIndex] = std::move(chunk);
    return Reply::json(200, json::object());
}

Reply Drive::commit(const std::string& uploadId, const Caller& caller) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || it->second.userId != caller.userId) {
        if (finishedUploads_.count(uploadId)) return Reply::error(410, "The upload has ended.", "UPLOAD_GONE");
        return Reply::error(404, "The upload was not found.", "UPLOAD_NOT_FOUND");
    }
    Upload& upload = it->second;
    // The chunks must run from 1 without a gap. Fewer than chunkTotal is a file that shrank while it
    // was read: its last chunk is then shorter than the plan's chunk size. Without that sign (or with
    // no chunk at all for contents that were announced) chunks were lost or never sent.
    std::int64_t expected = 1;
    // The chunks are walked in index order. With 1, 2 and 4 present the count expects 3, meets 4
    // and refuses. The upload stays open on these refusals, so the client can send what is missing
    // and commit again.
    for (const auto& [index, chunk] : upload.chunks)
        if (index != expected++) return Reply::error(409, "A chunk is missing.", "CHUNK_MISSING");
    const auto received = static_cast<std::int64_t>(upload.chunks.size());
    if (received == 0 && upload.node.size > 0) return Reply::error(409, "No chunk has arrived.", "CHUNK_MISSING");
    // A file announced with 25 MiB goes as 10, 10 and 5. If two chunks arrive and the second is a
    // full 10 MiB, the third was lost. If the second has 4 MiB, the file shrank and is accepted
    // with 14 MiB.
    if (received > 0 && received < upload.chunkTotal &&
        static_cast<std::int64_t>(upload.chunks.rbegin()->second.size) >= plannedChunkSize(upload.node.size))
        return Reply::error(409, "The last chunks are missing.", "CHUNK_MISSING");
    // The tree may have changed since the announcement, so parent, node and name are looked up
    // again.
    Node* parent = container(upload.node.parentId);
    if (!parent) return Reply::error(409, "The folder no longer exists.", "PARENT_GONE");
    Node* existing = find(upload.node.id);
    if (upload.isNew && existing) return Reply::error(409, "The node already exists.", "NODE_EXISTS");
    if (!upload.isNew && !existing) return Reply::error(409, "The node no longer exists.", "NODE_GONE");
    if (sibling(*parent, upload.node.name, upload.node.id)) return Reply::error(409, "The name is taken.", "NAME_TAKEN");

    std::uint32_t crc = crc32(0L, Z_NULL, 0);
    std::int64_t size = 0;
    std::shared_ptr<std::string> bytes = retainContents_ ? std::make_shared<std::string>() : nullptr;
    for (const auto& [index, chunk] : upload.chunks) {
        // Joins the chunks' checksums into that of the whole file without reading its bytes, so it
        // works when contents are not retained. It needs the chunks in order and each one's
        // length. With no chunk the crc stays 0.
        crc = static_cast<std::uint32_t>(crc32_combine(crc, chunk.crc, static_cast<z_off_t>(chunk.size)));
        size += static_cast<std::int64_t>(chunk.size);
        if (bytes && chunk.data) bytes->append(*chunk.data);
    }
    // The node is moved out before the upload is erased, since upload refers into uploads_ and
    // must not be used after that.
    Node node = std::move(upload.node);
    node.size = size;
    node.crc = crc;
    contentEvents_.push_back({ContentEvent::Kind::committed, node.id, uploadId, crc});
    node.content = bytes;
    uploads_.erase(it);
    finishedUploads_[uploadId] = true;

    Node* stored;
    if (existing) {
        std::string formerParentId = existing->parentId;
        // The announcement may have given an existing file a new name or folder, so it is unlinked
        // under its old ones first and stamped as a move afterwards.
        detach(*existing);
        node.stamp = existing->stamp;
        *existing = std::move(node);
        stored = existing;
        attach(*stored);
        touchMoved(*stored, formerParentId);
    } else {
        stored = &nodes_.emplace(node.id, std::move(node)).first->second;
        attach(*stored);
        touch(*stored);
    }
    return Reply::json(200, toJSON(*stored));
}

Reply Drive::cancel(const std::string& uploadId, const Caller& caller) {
    auto it = uploads_.find(uploadId);
    if (it == uploads_.end() || it->second.userId != caller.userId) {
        if (finishedUploads_.count(uploadId)) return Reply::error(410, "The upload has ended.", "UPLOAD_GONE");
        return Reply::error(404, "The upload was not found.", "UPLOAD_NOT_FOUND");
    }
    // Nothing in the tree has to be undone, because an uploaded file only enters it at commit. The
    // id is remembered so that late chunks get 410.
    uploads_.erase(it);
    finishedUploads_[uploadId] = true;
    return Reply::json(200, json::object());
}

// ---- protection and downloads ----

Reply Drive::protect(const json& body, const Caller& caller, bool protectIt) {
    auto nodeId = body.is_object() ? text(body, "nodeId") : std::nullopt;
    if (!nodeId) return invalid("nodeId is required");
    Node* node = find(*nodeId);
    if (!node) return notFound();
    auto refused = [&] { return Reply::json(200, {{"status", 2}, {"targetNode", toJSON(*node)}}); };
    // Only files of the shared folder (the folder itself or below it) can be protected.
    const std::string directory = parentDirectory(*node);
    // The slash keeps a folder whose name merely begins with the shared folder's from matching.
    // Calling rfind with position 0 tests for a prefix.
    const bool inSharedFolder = directory == sharedFolderPath || directory.rfind(sharedFolderPath + "/", 0) == 0;
    if (node->type != "file" || !inSharedFolder) return refused();
    if (protectIt) {
        // Somebody, the caller included, protects it already.
        if (node->protectedBy) return Reply::json(200, {{"status", 1}, {"targetNode", toJSON(*node)}});
        if (!node->edit && !node->admin) return refused();
        node->protectedBy = caller.userId;
        node->protectedByName = caller.userName;
        touch(*node);
    } else if (node->protectedBy) {
        // Another user's protection stays, unless the caller administers the file.
        if (*node->protectedBy != caller.userId && !node->admin)
            return Reply::json(200, {{"status", 1}, {"targetNode", toJSON(*node)}});
        node->protectedBy.reset();
        node->protectedByName.clear();
        touch(*node);
    }
    return Reply::json(200, {{"status", 0}, {"targetNode", toJSON(*node)}});
}

Reply Drive::downloadLink(const std::string& nodeId, const std::string& origin, const Caller&) {
    Node* node = find(nodeId);
    if (!node) return notFound();
    if (node->type != "file") return invalid("only files have contents");
    // No contents to hand out: empty, not viewable, still being scanned, or not retained.
    if (node->size == 0 || !node->view || node->virusScanStatus != 0 || !node->content) return Reply::empty(204);
    std::string token = Platform::Files::randomHex(24);
    auto now = clock_->now();
    // Expired links are cleared whenever a new one is made, so they don't pile up. erase returns
    // the next iterator, which keeps the loop valid.
    for (auto it = links_.begin(); it != links_.end();) it = now >= it->second.expiresAt ? links_.erase(it) : std::next(it);
    // The link shares the contents as they are now, so it yields this version for its hour even if
    // the file is changed or deleted meanwhile.
    links_[token] = Link{Download{nodeId, node->content}, now + std::chrono::hours(1)};
    return Reply::json(200, {{"url", origin + "/download/" + token}});
}

// A link is not used up by a download and works until it expires. An unknown token and an expired
// one give the same empty result.
std::optional<Download> Drive::download(const std::string& token) const {
    auto it = links_.find(token);
    if (it == links_.end() || clock_->now() >= it->second.expiresAt) return std::nullopt;
    return it->second.download;
}

}  // namespace Emulator
