#include "Shared/DriveListingCheck.h"

#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "Shared/DriveLog.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace DriveListingCheck {

void refuse(const std::string& reason) {
    DriveLog::log(DriveLog::Level::error, "listing: サービスの答えを受け付けず、取得の失敗とする: " + reason);
    throw Refused("the service's answer does not fit what was asked for: " + reason);
}

namespace {

std::string idText(std::string_view id) { return DriveLog::escapedForLog(id); }

// Where a node says it lies, as a place in the listing: a parent id, or none for the top level.
using Place = std::optional<std::string_view>;

struct PlaceHash {
    std::size_t operator()(const Place& place) const {
        return place ? std::hash<std::string_view>()(*place) : 0x9e3779b9u;
    }
};

}  // namespace

void checkNodes(const std::vector<DriveNode>& nodes) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(nodes.size());
    for (const auto& node : nodes) {
        if (!Platform::SafePath::isSafeComponent(node.nodeId)) refuse("使えない識別子のノード「" + idText(node.nodeId) + "」");
        if (!Platform::SafePath::isSafeComponent(node.name))
            refuse("使えない名前のノード " + idText(node.nodeId) + "（" + DriveLog::nameForLog(node.name) + "）");
        for (const auto* parent : {&node.parentNodeId, &node.promotedFromParentNodeId}) {
            if (node.nodeType == NodeType::base) break;
            if (*parent && !Platform::SafePath::isSafeComponent(**parent))
                refuse("ノード " + idText(node.nodeId) + " の親の識別子「" + idText(**parent) + "」が使えない");
        }
        if (!seen.insert(node.nodeId).second) refuse("同じノード " + idText(node.nodeId) + " が二度");
    }
}

void checkListing(const std::vector<DriveNode>& nodes, const std::optional<std::string>& folderId, bool oneLevel,
                  const DriveNode* folder) {
    checkNodes(nodes);
    // A base folder's children name a parent id of the service's own, not the base's: the placement
    // puts them under the base it knows by their path, and so does this check with the bases listed
    // and the folder asked for. Children of a base that nothing here knows by name (a base not stored
    // yet) are the folder's when they all name one parent and one top-level folder. A caller that knows
    // the folder gives it: then nothing is guessed, and another base's folder is never taken for one
    // of this one's.
    std::vector<const DriveNode*> bases;
    if (folder && folder->nodeType == NodeType::base) bases.push_back(folder);
    for (const auto& node : nodes) {
        if (node.nodeType == NodeType::base) bases.push_back(&node);
    }
    std::vector<Place> places;
    places.reserve(nodes.size());
    std::vector<std::size_t> unknownBaseChildren;
    std::optional<std::pair<std::string_view, std::string_view>> unknownBase;  // parent id and path
    bool oneUnknownBase = true;
    for (const auto& node : nodes) {
        if (node.nodeType == NodeType::base) {
            places.emplace_back();  // at the top, whatever parent it names
            continue;
        }
        const bool inTopLevelFolder = node.parentDirectory && node.isInTopLevelFolder();
        const DriveNode* base = nullptr;
        for (const DriveNode* candidate : bases) {
            if (!inTopLevelFolder) break;
            if (Platform::Unicode::canonicallyEqual("/" + candidate->name, *node.parentDirectory)) {
                base = candidate;
                break;
            }
        }
        if (base) {
            places.emplace_back(std::string_view(base->nodeId));
            continue;
        }
        places.push_back(node.parentNodeId ? Place(std::string_view(*node.parentNodeId)) : Place());
        if (folderId && !folder && inTopLevelFolder && node.parentNodeId && *node.parentNodeId != *folderId &&
            node.nodeId != *folderId) {
            const std::pair<std::string_view, std::string_view> named{*node.parentNodeId, *node.parentDirectory};
            if (!unknownBase) unknownBase = named;
            oneUnknownBase = oneUnknownBase && *unknownBase == named;
            unknownBaseChildren.push_back(places.size() - 1);
        }
    }
    if (oneUnknownBase) {
        for (std::size_t index : unknownBaseChildren) places[index] = std::string_view(*folderId);
    }
    std::unordered_map<Place, std::vector<const DriveNode*>, PlaceHash> byPlace;
    byPlace.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) byPlace[places[i]].push_back(&nodes[i]);

    // From the folder down, one level or all: a node not reached lies elsewhere.
    std::unordered_set<const DriveNode*> reached;
    reached.reserve(nodes.size());
    std::vector<Place> level{folderId ? Place(*folderId) : Place()};
    for (bool first = true; !level.empty() && (first || !oneLevel); first = false) {
        std::vector<Place> next;
        for (const auto& place : level) {
            auto children = byPlace.find(place);
            if (children == byPlace.end()) continue;
            for (const DriveNode* child : children->second) {
                if (reached.insert(child).second) next.emplace_back(std::string_view(child->nodeId));
            }
        }
        level = std::move(next);
    }
    for (const auto& node : nodes) {
        if (reached.contains(&node) || (folderId && node.nodeId == *folderId)) continue;  // the folder itself may come along
        const std::string where = folderId ? "フォルダ " + idText(*folderId) : std::string("最上位");
        refuse(where + " の一覧に、その下にないノード " + idText(node.nodeId) + "（親 " +
               (node.parentNodeId ? idText(*node.parentNodeId) : std::string("なし")) + "）");
    }
}

void checkChanges(const std::vector<DriveNode>& changes, const std::vector<std::string>& deletions) {
    checkNodes(changes);
    for (const auto& id : deletions) {
        if (!Platform::SafePath::isSafeComponent(id)) refuse("削除の報告に使えない識別子「" + idText(id) + "」");
    }
    for (const auto& node : changes) {
        if (node.nodeType != NodeType::base && node.parentNodeId == node.nodeId)
            refuse("変更の報告に、自分自身を親とするノード " + idText(node.nodeId));
    }
}

}  // namespace DriveListingCheck
