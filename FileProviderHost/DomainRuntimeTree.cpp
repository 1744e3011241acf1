// The replica stays a tree below the root: what the extension reports is checked against the whole
// replica before any of it is applied, and no walk of the tree recurses or runs round a loop.
#include "FileProviderHost/DomainRuntimeInternal.h"
#include "FileProviderHost/HostLog.h"
#include "Platform/SafePath.h"

#include <stdexcept>
#include <unordered_set>

namespace FileProviderHost {

using IdentifierSet = std::unordered_set<FP::ItemIdentifier, FP::ItemIdentifierHash>;

std::vector<FP::ItemIdentifier> DomainRuntime::itemsBelow(const FP::ItemIdentifier& folder) const {
    std::vector<FP::ItemIdentifier> below;
    IdentifierSet seen{folder};
    for (const auto& child : childrenOf(folder)) {
        if (seen.insert(child).second) below.push_back(child);
    }
    for (std::size_t i = 0; i < below.size(); ++i) {
        for (const auto& child : childrenOf(below[i])) {
            if (seen.insert(child).second) below.push_back(child);
        }
    }
    return below;
}

std::optional<std::string> DomainRuntime::treeBreakIn(const std::vector<FP::ItemRecord>& records,
                                                      const std::vector<FP::ItemIdentifier>& deletions) {
    struct Place {
        FP::ItemIdentifier parent;
        bool isFolder = false;
    };
    // Where each reported item will lie: where the report says, unless a place chosen here (a move not
    // sent yet, a deletion made here) is kept over it, as applyRemote keeps it.
    std::unordered_map<FP::ItemIdentifier, Place, FP::ItemIdentifierHash> reported;
    reported.reserve(records.size());
    for (const auto& record : records) {
        if (!record.itemIdentifier.isItem() || record.parentItemIdentifier.isTrashContainer()) continue;
        if (!Platform::SafePath::isSafeComponent(record.filename)) continue;  // never taken in
        const auto* item = find(record.itemIdentifier);
        if (item && (item->deleted || item->trashed || FP::contains(item->dirty, FP::ItemFields::parentItemIdentifier))) {
            reported.insert_or_assign(record.itemIdentifier, Place{item->parent, item->isFolder});
            continue;
        }
        reported.insert_or_assign(record.itemIdentifier, Place{record.parentItemIdentifier, record.isFolder()});
    }
    const IdentifierSet gone(deletions.begin(), deletions.end());
    auto placeOf = [&](const FP::ItemIdentifier& id) -> std::optional<Place> {
        if (auto it = reported.find(id); it != reported.end()) return it->second;
        if (gone.contains(id)) return std::nullopt;
        const auto* item = find(id);
        if (!item) return std::nullopt;
        return Place{item->parent, item->isFolder};
    };
    auto shownHere = [&](const FP::ItemIdentifier& id) {
        const auto* item = find(id);
        return item && !item->deleted && !item->trashed;
    };
    // Items whose way up is known to be sound: each is walked once, so a whole working set costs one
    // step per item.
    IdentifierSet sound;
    for (const auto& [start, place] : reported) {
        std::vector<FP::ItemIdentifier> path{start};
        IdentifierSet onPath{start};
        FP::ItemIdentifier parent = place.parent;
        for (;;) {
            if (parent.isRootContainer() || sound.contains(parent)) break;
            if (onPath.contains(parent)) {
                // A loop this report makes is refused; one the replica held before it (a report
                // taken before such loops were refused) is not this report's doing.
                auto from = std::find(path.begin(), path.end(), parent);
                if (std::any_of(from, path.end(), [&](const auto& id) { return reported.contains(id); })) {
                    return "項目 " + start.rawValue() + " の上をたどると " + parent.rawValue() + " に戻る（輪）";
                }
                break;
            }
            auto up = placeOf(parent);
            if (!up) {
                // A folder that goes in the same report takes what it holds along: a shown item
                // moved there would go with it. An item new here whose folder is not known yet
                // is not shown anywhere, as before.
                if (gone.contains(parent) || shownHere(start)) {
                    return "項目 " + path.back().rawValue() + " の親 " + parent.rawValue() + " がどこにもない";
                }
                break;
            }
            if (!up->isFolder) return "項目 " + path.back().rawValue() + " の親 " + parent.rawValue() + " がフォルダではない";
            path.push_back(parent);
            onPath.insert(parent);
            parent = up->parent;
        }
        sound.insert(path.begin(), path.end());
    }
    return std::nullopt;
}

std::exception_ptr DomainRuntime::treeRefusal(const std::string& reason) {
    hostLog("replica: 木の形を壊す報告は受け付けず、取得の失敗とする: " + reason);
    return std::make_exception_ptr(std::runtime_error("the report would break the tree: " + reason));
}

std::exception_ptr DomainRuntime::takeRecords(const std::vector<FP::ItemPointer>& items,
                                              const std::vector<FP::ItemIdentifier>& deletions,
                                              std::vector<FP::ItemRecord>& records) {
    try {
        records.reserve(items.size());
        for (const auto& pointer : items) records.push_back(FP::ItemRecord::of(*pointer));
        if (auto broken = treeBreakIn(records, deletions)) return treeRefusal(*broken);
    } catch (const std::exception& e) {
        hostLog(std::string("replica: 報告を読めません: ") + e.what());
        return std::current_exception();
    }
    return nullptr;
}

bool DomainRuntime::keepOrErase(const FP::ItemIdentifier& identifier) {
    if (!find(identifier) || identifier.isRootContainer()) return false;
    // Depth first without recursion: what lies below an item is kept or erased before the item, each
    // item once, so neither a deep tree nor a loop among parents can run the stack out.
    struct Frame {
        FP::ItemIdentifier id;
        std::vector<FP::ItemIdentifier> children;
        std::size_t next = 0;
        bool keptBelow = false;
    };
    IdentifierSet visited{identifier};
    std::vector<Frame> stack;
    stack.push_back(Frame{identifier, childrenOf(identifier)});
    bool kept = false;
    while (!stack.empty()) {
        if (stack.back().next < stack.back().children.size()) {
            const FP::ItemIdentifier kid = stack.back().children[stack.back().next++];
            if (returnToRemoteParent(kid, stack.back().id)) continue;
            if (!find(kid) || kid.isRootContainer() || !visited.insert(kid).second) continue;
            auto children = childrenOf(kid);
            stack.push_back(Frame{kid, std::move(children)});
            continue;
        }
        Frame done = std::move(stack.back());
        stack.pop_back();
        kept = keepOrEraseOne(done.id, done.keptBelow);
        if (!stack.empty()) stack.back().keptBelow = kept || stack.back().keptBelow;
    }
    return kept;
}

bool DomainRuntime::keepOrEraseOne(const FP::ItemIdentifier& identifier, bool keptBelow) {
    auto* item = find(identifier);
    if (!item) return keptBelow;
    // Contents on their way are not on the other side either: the item there is gone.
    auto underWay = operations_.find(identifier);
    const bool contentsOnTheirWay = underWay != operations_.end() && FP::contains(underWay->second->fields, FP::ItemFields::contents);
    const bool shownHere = !item->deleted && !item->trashed;
    const bool unsentHere = shownHere && (item->hasUnsentContents() || contentsOnTheirWay || !item->synced || savesOverReplaced(*item));
    // A program may still write through a file it holds open: the item stays, unseen by the
    // replica's file, until it writes (then it is sent as a new file) or closes (then it goes).
    const bool heldOpen = shownHere && !item->isFolder && writersOf(*item) > 0;
    if (!unsentHere && !keptBelow && !heldOpen) {
        operations_.erase(identifier);
        erase(identifier);
        if (shownHere) giveBackReplaced(identifier);
        return false;
    }
    if (item->synced) {
        // Gone on the other side but holding work of this machine: it becomes a new item to create.
        hostLog("sync: 相手側で消えた項目を新しい項目として残す " + identifier.rawValue());
        operations_.erase(identifier);
        ReplicaItem& kept = rekey(*item, newLocalIdentifier());
        kept.synced = false;
        kept.createSent = false;
        kept.deleted = false;
        kept.trashed = false;
        kept.heldBelow.reset();
        kept.dirty = FP::ItemFields::none;
        kept.version.reset();
        kept.baseVersion.reset();
        kept.capabilities.reset();
        kept.flags.reset();
        kept.hold = Hold::none;
        kept.attempts = 0;
        kept.retryAt.reset();
        if (!unsentHere && !keptBelow) {
            // Nothing to send unless the program writes.
            keptOpen_.insert(kept.key);
        } else {
            trackPending(kept);
            persist(kept);
        }
    }
    return true;
}

void DomainRuntime::keepWrittenOpenFile(ItemKey key) {
    if (keptOpen_.erase(key) == 0) return;
    if (auto* item = find(key)) {
        hostLog("sync: 相手側で消えた後に書き込まれたファイルを新しい項目として残す " + item->identifier.rawValue());
        trackPending(*item);
    }
}

void DomainRuntime::releaseKeptOpen(ItemKey key) {
    if (!keptOpen_.contains(key)) return;
    auto* item = find(key);
    if (item && writersOf(*item) > 0) return;
    keptOpen_.erase(key);
    // Closed without a write: it goes, as the other side's deletion had it.
    if (item && !item->synced && operations_.count(item->identifier) == 0) {
        noteChange(*item);
        const FP::ItemIdentifier gone = item->identifier;  // erase() outlives the item
        erase(gone);
    }
}

}  // namespace FileProviderHost
