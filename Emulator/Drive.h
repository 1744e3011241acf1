#pragma once
// The drive side of the emulated service: an in-memory tree of base folders, folders and files with
// ids, names, sizes, CRC-32 hashes, times and server stamps that advance with every change (a
// change to a child also bumps its folder's stamp), the listings, modify / move / delete, chunked
// uploads, protection and download links. Not thread-safe: the Service serialises every call.
#include "Emulator/Accounts.h"
#include "Emulator/Reply.h"
#include "Platform/Clock.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace Emulator {

// A node result that the next modify, move or delete request answers instead of its own verdict.
struct ScriptedResult {
    int status = 1;
    std::optional<std::string> reason;
    bool withConflictNode = true;  // status 1: name the node's current state as the conflict node
};

// A fixed body served by a download link: the contents of a file when the link was made.
struct Download {
    std::string nodeId;
    std::shared_ptr<const std::string> content;
};

class Drive {
public:
    explicit Drive(std::shared_ptr<Platform::Clock> clock);

    // Seeding and changes made "as another user". `parentId` empty makes a top-level base folder.
    // `type` is "base", "folder" or "file". Answers the new node's id. Throws std::invalid_argument.
    std::string add(const std::string& parentId, const std::string& type, const std::string& name,
                    const std::optional<std::string>& content = std::nullopt, const std::optional<std::string>& id = {});
    void rename(const std::string& id, const std::string& name);
    void move(const std::string& id, const std::string& newParentId);
    void remove(const std::string& id);
    void setContent(const std::string& id, const std::string& content);
    void setProtection(const std::string& id, std::optional<std::int64_t> userId, const std::string& userName = {});
    void setPermissions(const std::string& id, bool view, bool edit, bool admin = false);
    void setVirusScanStatus(const std::string& id, std::int64_t status);
    // A JSON description: a list of {"type", "name", "id"?, "areaId"?, "content"?, "size"?, "children"?,
    // "protectedBy"?: {"userId", "userName"}, "editPermission"?, "viewPermission"?, "adminPermission"?}.
    void seed(const nlohmann::json& nodes);
    // A large drive for benchmarks: one base folder "Bulk" holding folders of `filesPerFolder`
    // files until `nodeCount` nodes exist in all. Linear in the node count.
    void seedBulk(std::size_t nodeCount, std::size_t filesPerFolder = 100);

    // Every change of a file's contents in the order it happened: an upload announced, an upload
    // committed, contents written by another party (setContent). A test tells from it whose contents
    // an upload took the place of, and when it was announced.
    struct ContentEvent {
        enum class Kind : std::uint8_t { announced, committed, written };
        Kind kind = Kind::written;
        std::string nodeId;
        std::string uploadId;   // announced and committed
        std::uint32_t crc = 0;  // committed and written: the contents the node holds after it
    };
    const std::vector<ContentEvent>& contentEvents() const { return contentEvents_; }

    std::optional<nlohmann::json> node(const std::string& id) const;  // the node as the listings show it
    std::optional<std::string> idForPath(const std::string& path) const;  // "/Base/folder/file"
    std::optional<std::string> content(const std::string& id) const;
    std::size_t nodeCount() const { return nodes_.size(); }

    void setListingLimit(std::size_t limit) { listingLimit_ = limit; }
    // Requests name the present parent of a base folder's child by the base's area id, as listed
    // (a new place may be the base's own id). Some tests need a service that takes either.
    void setAcceptBaseIdAsParent(bool accept) { allowBaseIdAsParent_ = accept; }
    // The reason a depth refusal (status 3) carries; none gives a bare status 3.
    void setDepthRefusalReason(std::optional<std::string> reason) { depthRefusalReason_ = std::move(reason); }
    void setUpdatedLimit(std::size_t limit) { updatedLimit_ = limit; }
    void setRetainContents(bool retain) { retainContents_ = retain; }
    void script(const std::string& endpoint, const ScriptedResult& result) { scripts_[endpoint].push_back(result); }

    // The API.
    Reply index(const std::optional<std::string>& id, const std::optional<std::string>& depth) const;
    Reply updatedSince(const std::string& timeText) const;
    Reply modify(const nlohmann::json& body, const Caller& caller);
    Reply moveRequest(const nlohmann::json& body, const Caller& caller);
    Reply deleteRequest(const nlohmann::json& body, const Caller& caller);
    Reply uploadChunk(const std::string& uploadId, const std::string& contentType, const std::string& body,
                      const Caller& caller);
    Reply commit(const std::string& uploadId, const Caller& caller);
    Reply cancel(const std::string& uploadId, const Caller& caller);
    Reply protect(const nlohmann::json& body, const Caller& caller, bool protect);
    Reply downloadLink(const std::string& nodeId, const std::string& origin, const Caller& caller);
    std::optional<Download> download(const std::string& token) const;

private:
    struct Node {
        std::string id;
        std::string type;  // "base", "folder" or "file"
        std::string name;
        std::string parentId;  // empty for a base folder
        std::string areaId;    // base folders: the parent id their direct children carry
        std::int64_t size = 0;
        std::string creationTime, lastAccessTime, lastWriteTime, changeTime;
        Platform::TimePoint stamp;
        std::int64_t attributes = 0;
        std::optional<std::int64_t> driveTimestamp;
        std::optional<std::string> driveId;
        bool isTemporaryFile = false;
        bool view = true, edit = true, admin = false;
        std::int64_t virusScanStatus = 0;
        std::optional<std::int64_t> protectedBy;
        std::string protectedByName;
        std::optional<std::uint32_t> crc;
        std::shared_ptr<const std::string> content;  // absent when contents are not retained
        std::vector<std::string> children;
        std::unordered_map<std::string, std::string> childByName;  // name -> id, so name checks stay O(1)
    };
    struct Chunk {
        std::size_t size = 0;
        std::uint32_t crc = 0;
        std::shared_ptr<const std::string> data;
    };
    struct Upload {
        std::int64_t userId;
        bool isNew;
        Node node;  // the node as announced
        std::int64_t chunkTotal = 0;
        std::map<std::int64_t, Chunk> chunks;
    };
    struct Link {
        Download download;
        Platform::TimePoint expiresAt;
    };

    Platform::TimePoint nextStamp();
    void touch(Node& node);  // a new stamp for the node and its folder
    // After a rename or move: touch, and the same stamp for the former folder and every node below.
    void touchMoved(Node& node, const std::string& formerParentId);
    Node* find(const std::string& id);
    const Node* find(const std::string& id) const;
    Node* container(const std::string& id);  // a base or folder by its id or a base's area id
    bool isBaseOwnId(const std::string& id) const;
    // A payload naming a base folder's own id as a node's present parent, unless that is allowed.
    std::optional<Reply> currentParentRefusal(const nlohmann::json& payload) const;
    bool stampIsCurrent(const nlohmann::json& payload, const Node& node) const;
    std::string path(const Node& node) const;
    void appendJSON(std::string& out, const Node& node, const std::string& parentDirectory) const;
    nlohmann::json toJSON(const Node& node, const std::string& parentDirectory) const;
    nlohmann::json toJSON(const Node& node) const { return toJSON(node, parentDirectory(node)); }
    std::string parentDirectory(const Node& node) const;
    std::string reportedParentId(const Node& node) const;
    int depthOf(const Node& node) const;  // base 0, its direct children 1, …
    // Whether `node` with everything below it may lie in `parent`.
    bool fitsDepth(const Node& node, const Node& parent, std::int64_t maxFolderDepth) const;
    nlohmann::json depthRefusal() const;
    const Node* sibling(const Node& parent, const std::string& name, const std::string& except) const;
    bool protectedByOther(const Node& node, std::int64_t userId) const;
    bool isInside(const Node& node, const std::string& ancestorId) const;
    std::optional<ScriptedResult> takeScript(const std::string& endpoint);
    nlohmann::json scriptedAnswer(const ScriptedResult& script, const Node* node) const;
    void attach(Node& node);
    void detach(Node& node);
    void erase(const std::string& id);
    std::string newId();
    void setContentOf(Node& node, const std::string& content);

    std::shared_ptr<Platform::Clock> clock_;
    Platform::TimePoint lastStamp_{};
    std::unordered_map<std::string, Node> nodes_;
    std::unordered_map<std::string, std::string> areaIds_;  // area id -> base id
    std::vector<std::string> roots_;
    std::vector<std::pair<Platform::TimePoint, std::string>> tombstones_;
    std::map<std::string, Upload> uploads_;
    std::map<std::string, bool> finishedUploads_;  // committed or cancelled upload ids
    std::map<std::string, Link> links_;
    std::map<std::string, std::deque<ScriptedResult>> scripts_;
    std::size_t listingLimit_ = 100000;
    std::size_t updatedLimit_ = 1000;
    bool retainContents_ = true;
    bool allowBaseIdAsParent_ = false;
    std::optional<std::string> depthRefusalReason_ = "max_depth";
    std::uint64_t idCounter_ = 0;
    std::vector<ContentEvent> contentEvents_;
};

}  // namespace Emulator
