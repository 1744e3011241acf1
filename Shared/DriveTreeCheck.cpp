#include "Shared/DriveTreeCheck.h"

#include "Platform/Unicode.h"
#include "Shared/DriveListingCheck.h"
#include "Shared/DriveLog.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace DriveTreeCheck {

namespace {

std::string idText(std::string_view id) { return DriveLog::escapedForLog(id); }

bool isContainer(NodeType type) { return type == NodeType::base || type == NodeType::folder; }

// Where a node lies, as far as the check needs it. A base folder lies at the top whatever parent it names.
struct Place {
    NodeType type = NodeType::unknown;
    std::optional<std::string> parent;
    std::string name;
};

// What a node lies below at the top: a base folder, a node without a parent, or a folder deleted here.
struct Top {
    bool isBase = false;
    std::string name;
};

// The first folder of a node's path ("/マイフォルダ/t6" gives マイフォルダ); empty at the top or without one.
std::string_view firstFolder(const std::optional<std::string>& parentDirectory) {
    if (!parentDirectory) return {};
    std::string_view path = *parentDirectory;
    while (path.starts_with('/')) path.remove_prefix(1);
    return path.substr(0, path.find('/'));
}

// The tree as the change leaves it: the nodes it writes over the stored ones, without those it removes.
class Tree {
public:
    Tree(DriveMetadataStore& store, const Change& change, const std::set<std::string>& knownPlaces)
        : lookup_(store.prepare("SELECT parent_node_id, node_type, name FROM nodes WHERE node_id = ?")),
          children_(store.prepare("SELECT node_id FROM nodes WHERE parent_node_id = ?")),
          change_(change),
          knownPlaces_(knownPlaces) {
        written_.reserve(change.written.size());
        for (const DriveNode& node : change.written) written_.insert_or_assign(node.nodeId, &node);
    }

    std::optional<Place> place(const std::string& id) {
        if (auto it = written_.find(id); it != written_.end()) {
            const DriveNode& node = *it->second;
            return Place{node.nodeType, node.nodeType == NodeType::base ? std::nullopt : node.parentNodeId, node.name};
        }
        if (change_.removed.contains(id)) return std::nullopt;
        lookup_.reset();
        lookup_.bind(1, id);
        std::optional<Place> found;
        while (lookup_.step()) {
            const auto type = nodeTypeFromRaw(lookup_.text(1)).value_or(NodeType::unknown);
            found = Place{type, type == NodeType::base ? std::nullopt : lookup_.optionalText(0), lookup_.text(2)};
        }
        return found;
    }

    // The top the node lies below, walked up one parent at a time (never by recursion) and remembered
    // for every node on the way, so a whole drive costs one step per node. Refuses a loop, a parent
    // that is not a folder and a parent that is nowhere.
    const Top& topOf(const std::string& start, Place here) {
        if (auto known = tops_.find(start); known != tops_.end()) return topList_[known->second];
        std::vector<std::string> path;
        std::unordered_set<std::string> onPath;
        std::string current = start;
        std::size_t top = 0;
        for (;;) {
            path.push_back(current);
            onPath.insert(current);
            if (here.type == NodeType::base || !here.parent) {
                top = addTop(Top{here.type == NodeType::base, here.name});
                break;
            }
            const std::string parent = *here.parent;
            if (onPath.contains(parent)) {
                DriveListingCheck::refuse("ノード " + idText(start) + " の上をたどると " + idText(parent) + " に戻る（輪）");
            }
            auto up = place(parent);
            if (!up) {
                if (knownPlaces_.contains(parent) || change_.anyParent) {
                    top = addTop(Top{});
                    break;
                }
                DriveListingCheck::refuse("ノード " + idText(current) + " の親 " + idText(parent) + " がどこにもない");
            }
            if (!isContainer(up->type)) {
                DriveListingCheck::refuse("ノード " + idText(current) + " の親 " + idText(parent) + " がフォルダではない");
            }
            if (auto known = tops_.find(parent); known != tops_.end()) {
                top = known->second;
                break;
            }
            current = parent;
            here = std::move(*up);
        }
        for (auto& id : path) tops_.insert_or_assign(std::move(id), top);
        return topList_[top];
    }

    // Stored children of a removed node that the change neither removes nor places elsewhere.
    void refuseCutOffBy(const std::string& removedId) {
        children_.reset();
        children_.bind(1, removedId);
        while (children_.step()) {
            std::string child = children_.text(0);
            if (change_.removed.contains(child) || written_.contains(child)) continue;
            DriveListingCheck::refuse("ノード " + idText(child) + " が親 " + idText(removedId) + " の削除で行き場を失う");
        }
    }

private:
    std::size_t addTop(Top top) {
        topList_.push_back(std::move(top));
        return topList_.size() - 1;
    }

    DriveMetadataStore::Statement lookup_;
    DriveMetadataStore::Statement children_;
    const Change& change_;
    const std::set<std::string>& knownPlaces_;
    std::unordered_map<std::string, const DriveNode*> written_;
    std::unordered_map<std::string, std::size_t> tops_;
    std::vector<Top> topList_;
};

}  // namespace

void check(DriveMetadataStore& store, const Change& change, const std::set<std::string>& knownPlaces) {
    if (change.written.empty() && change.removed.empty()) return;
    Tree tree(store, change, knownPlaces);
    for (const DriveNode& node : change.written) {
        if (node.nodeType == NodeType::base || !node.parentNodeId) continue;  // at the top
        const Top& top = tree.topOf(node.nodeId, *tree.place(node.nodeId));
        // A base folder's nodes name it first in their path: one placed below another base than its
        // own path names is an answer that contradicts itself, and would take a folder across bases.
        const std::string_view named = firstFolder(node.parentDirectory);
        if (top.isBase && !named.empty() && !Platform::Unicode::canonicallyEqual(named, top.name)) {
            DriveListingCheck::refuse("ノード " + idText(node.nodeId) + " のパスは " + DriveLog::nameForLog(named) +
                                      " の中なのに、別の最上位フォルダ " + DriveLog::nameForLog(top.name) + " の下に置かれる");
        }
    }
    for (const auto& removed : change.removed) tree.refuseCutOffBy(removed);
}

}  // namespace DriveTreeCheck
