#include "Shared/DriveSharedStateOwnChanges.h"

#include "Platform/LocalTime.h"
#include "Platform/SafePath.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/ServerErrorBody.h"

#include <algorithm>
#include <chrono>

namespace DriveSharedState {

namespace {

const char* const upsertOwnChildChange =
    "INSERT INTO own_child_changes(parent_node_id, cached_server_timestamp, server_timestamp, at) VALUES(?, ?, ?, ?)\n"
    "ON CONFLICT(parent_node_id) DO UPDATE SET cached_server_timestamp=excluded.cached_server_timestamp,\n"
    "    server_timestamp=excluded.server_timestamp, at=excluded.at";

Platform::Duration seconds(double s) {
    return std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(s));
}

template <typename Read>
auto orNothing(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (...) {
        return {};
    }
}

}  // namespace

// MARK: Own child changes

void recordOwnChildChange(const std::string& nodeId, const std::string& kind,
                          const std::optional<std::vector<std::optional<std::string>>>& parentIds,
                          const std::optional<std::string>& serverTimestamp) {
    std::optional<DriveMetadataStore> store;
    try {
        store.emplace(openMetadataStore());
    } catch (...) {
        return;
    }
    Platform::TimePoint now = Platform::clock().now();
    try {
        store->recordSyncDone(nodeId, kind, now);
    } catch (...) {
    }

    std::optional<DriveNode> storedNode;
    bool storedNodeRead = false;
    auto readStoredNode = [&] {
        if (!storedNodeRead) storedNode = orNothing([&] { return store->node(nodeId); });
        storedNodeRead = true;
        return storedNode;
    };

    std::optional<std::string> produced = serverTimestamp;
    if (!produced) {
        auto stored = readStoredNode();
        if (!stored || !stored->serverTimestamp) return;
        produced = stored->serverTimestamp;
    }
    std::vector<std::optional<std::string>> parents;
    if (parentIds) {
        parents = *parentIds;
    } else {
        auto stored = readStoredNode();
        parents.push_back(stored ? stored->parentNodeId : std::nullopt);
    }

    for (const auto& parent : parents) {
        if (!parent) continue;
        auto folder = orNothing([&] { return store->node(*parent); });
        std::string cached = folder && folder->serverTimestamp ? *folder->serverTimestamp : std::string();
        try {
            auto s = store->prepare(upsertOwnChildChange);
            s.bind(1, *parent).bind(2, cached).bind(3, produced).bind(4, Platform::toUnixSeconds(now));
            s.run();
        } catch (...) {
            // The row is lost; the next parent still gets its own.
        }
    }
}

// MARK: Own folder moves

std::optional<Platform::TimePoint> latestOwnAncestorFolderMove(const DriveNode& node) {
    double since = Platform::toUnixSeconds(Platform::clock().now()) - ownFolderMoveWindowSeconds;
    std::optional<DriveMetadataStore> store;
    try {
        store.emplace(openMetadataStore());
        // The common case: no own move lately, one query and done.
        auto any = store->prepare("SELECT 1 FROM own_folder_moves WHERE at >= ? LIMIT 1");
        any.bind(1, since);
        if (!any.step()) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    auto nodeTime = DriveAPIDate::date(node.serverTimestamp);
    if (!nodeTime) return std::nullopt;

    std::optional<Platform::TimePoint> latest;
    std::optional<std::string> folderId = node.parentNodeId;
    for (int walked = 0; folderId && walked < ownFolderMoveWalkLimit; ++walked) {
        auto moveTimestamp = orNothing([&]() -> std::optional<std::string> {
            auto s = store->prepare("SELECT server_timestamp FROM own_folder_moves WHERE folder_node_id = ? AND at >= ?");
            s.bind(1, *folderId).bind(2, since);
            std::optional<std::string> value;
            while (s.step()) value = s.optionalText(0);
            return value;
        });
        if (auto moveTime = DriveAPIDate::date(moveTimestamp)) {
            if (*nodeTime < *moveTime - seconds(ownFolderMoveMarginSeconds)) {
                latest = latest ? std::max(*latest, *moveTime) : *moveTime;
            }
        }
        std::optional<DriveNode> folder;
        try {
            folder = store->node(*folderId);
        } catch (...) {
            break;
        }
        if (!folder) break;
        folderId = folder->parentNodeId;
    }
    return latest;
}

DriveNode adoptVersionAfterOwnFolderMove(const DriveNode& node, DriveAPIClient& client, bool storeResult,
                                         std::stop_token stop) {
    return adoptVersionAfterOwnFolderMove(node, DriveNodeService::of(client), storeResult, std::move(stop));
}

DriveNode adoptVersionAfterOwnFolderMove(const DriveNode& node, const DriveNodeService& service, bool storeResult,
                                         std::stop_token stop) {
    auto moveTime = latestOwnAncestorFolderMove(node);
    if (!moveTime || !node.parentNodeId) return node;

    std::optional<DriveNode> listed;
    try {
        if (!service.fetchChildren) throw std::logic_error("no listing");
        for (auto& child : service.fetchChildren(*node.parentNodeId, stop)) {
            if (child.nodeId == node.nodeId) {
                listed = std::move(child);
                break;
            }
        }
    } catch (...) {
        listed.reset();
    }
    if (!listed) {
        DriveLog::logFolderOpLocalVersion(node.name);
        return node;
    }
    // Another name or parent means somebody changed it on the service after the move.
    if (!Platform::Unicode::canonicallyEqual(listed->name, node.name) || !listed->parentNodeId ||
        *listed->parentNodeId != *node.parentNodeId) {
        DriveLog::logFolderOpServerChanged(node.name);
        return node;
    }
    auto listedTime = DriveAPIDate::date(listed->serverTimestamp);
    if (!listedTime || *listedTime > *moveTime) {
        DriveLog::logFolderOpServerChanged(node.name);
        return node;
    }
    // A move changes no contents: other contents were saved by somebody else before the move, and
    // adopting their version would let this device's change replace them unseen.
    if (!node.isContainer() && ((node.hash && listed->hash && Platform::Unicode::lowercased(*node.hash) !=
                                                                  Platform::Unicode::lowercased(*listed->hash)) ||
                                (node.size && listed->size && *node.size != *listed->size))) {
        DriveLog::logFolderOpServerChanged(node.name);
        return node;
    }
    if (storeResult) applyFolderListing({*listed}, std::nullopt);
    DriveLog::logFolderOpAdoptNewer(node.name, node.serverTimestamp, listed->serverTimestamp);
    return *listed;
}

}  // namespace DriveSharedState

// MARK: Conflict copies

namespace {

// A file name is at most this many bytes on Linux file systems; a longer one cannot be staged,
// uploaded from a file or kept in the backup folder.
constexpr std::size_t maximumFileNameBytes = 255;
const std::string copyMarker = " (競合コピー ";
constexpr std::size_t stampLength = 19;  // yyyy-MM-dd HH.mm.ss

// Enough for every copy of one name that one second can see, without ever looping for long.
constexpr int maximumCopyOrdinal = 1000;

// The service refused a new file because another item holds its name: at the announcement, or at the
// commit when the name was taken meanwhile.
bool nameTaken(const DriveAPIError& error) {
    if (error.kind() == DriveAPIError::Case::conflict) return true;
    return error.kind() == DriveAPIError::Case::http && error.status() == 409 &&
           ServerErrorBody::parse(error.body()).code == std::optional<std::string>("NAME_TAKEN");
}

// The longest beginning of `text` of at most `bytes` bytes that does not split a UTF-8 character.
std::string utf8Prefix(const std::string& text, std::size_t bytes) {
    if (text.size() <= bytes) return text;
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// `stem` + `suffix`, the stem shortened so that the whole fits in one file name.
std::string fitted(const std::string& stem, const std::string& suffix) {
    if (stem.size() + suffix.size() <= maximumFileNameBytes) return stem + suffix;
    std::size_t room = suffix.size() < maximumFileNameBytes ? maximumFileNameBytes - suffix.size() : 0;
    return utf8Prefix(stem, room) + suffix;
}

}  // namespace

std::string conflictCopyName(const std::string& name, Platform::TimePoint date) {
    // "yyyy-MM-dd HH:mm:ss.SSS" → "yyyy-MM-dd HH.mm.ss"
    std::string stamp = Platform::LocalTime::timestamp(date).substr(0, stampLength);
    std::replace(stamp.begin(), stamp.end(), ':', '.');
    const std::string mark = copyMarker + stamp + ")";
    std::string stem = name;
    std::string extension;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && dot + 1 < name.size()) {
        stem = name.substr(0, dot);
        extension = name.substr(dot + 1);
    }
    std::string suffix = extension.empty() ? mark : mark + "." + extension;
    // An extension too long to leave room for any of the stem is not kept apart: the copy's name
    // then begins with the original name, cut where it must be.
    if (suffix.size() >= maximumFileNameBytes) return fitted(name, mark);
    return fitted(stem, suffix);
}

std::string conflictCopyNameWithOrdinal(const std::string& copyName, int ordinal) {
    const std::string number = " " + std::to_string(ordinal);
    std::size_t at = copyName.rfind(copyMarker);
    std::size_t close = at == std::string::npos ? std::string::npos : at + copyMarker.size() + stampLength;
    if (close >= copyName.size() || copyName[close] != ')') return fitted(copyName, number);
    return fitted(copyName.substr(0, at), copyName.substr(at, close - at) + number + copyName.substr(close));
}

std::filesystem::path conflictCopyPath(const std::filesystem::path& directory, const std::string& name,
                                       Platform::TimePoint date) {
    return Platform::SafePath::join(directory, conflictCopyName(name, date));
}

std::optional<std::string> placeUnderFreeCopyName(const std::string& copyName,
                                                  const std::function<bool(const std::string&)>& place) {
    for (int ordinal = 1; ordinal <= maximumCopyOrdinal; ++ordinal) {
        std::string name = ordinal == 1 ? copyName : conflictCopyNameWithOrdinal(copyName, ordinal);
        if (place(name)) return name;
    }
    return std::nullopt;
}

UploadedConflictCopy uploadUnderFreeCopyName(const std::filesystem::path& staged, const DriveNode& parent,
                                             DriveAPIClient& client, std::stop_token stop,
                                             const ConflictCopySending& send) {
    std::filesystem::path file = staged;
    std::optional<DriveNode> node;
    std::exception_ptr refused;
    auto name = placeUnderFreeCopyName(staged.filename().string(), [&](const std::string& candidate) {
        if (candidate != file.filename().string()) {
            auto next = Platform::SafePath::join(file.parent_path(), candidate);
            std::filesystem::rename(file, next);
            file = std::move(next);
        }
        try {
            node = send ? send(file) : client.upload(file, parent, std::nullopt, stop);
            return true;
        } catch (const DriveAPIError& error) {
            if (!nameTaken(error)) throw;
            refused = std::current_exception();
            return false;
        }
    });
    if (!name) std::rethrow_exception(refused);
    // An earlier sending's copy keeps the name it took then.
    if (send && node && !node->name.empty()) name = node->name;
    return {std::move(*name), std::move(node)};
}
