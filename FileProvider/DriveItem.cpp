/*
 * Answers the system's questions about one drive node: identity, parent, name, type, size, dates,
 * versions and permissions. An item without a node stands for the root, so each accessor handles
 * that case first. Values are worked out from the node on request, but two inputs come from
 * outside it: the current user's id, cached briefly for the whole process, and locally cached
 * times, which win over the service's. The file system flags and the capabilities rest on the same
 * edit and protection checks and have to change together.
 */
#include "FileProvider/DriveItem.h"

#include "FileProvider/LocalTimesCache.h"
#include "FileProvider/PathExtension.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveSharedStateAccounts.h"
#include "Shared/DriveSharedStateCredentials.h"

#include <chrono>
#include <mutex>

namespace FP = Platform::FileProvider;
using FP::Capabilities;
using FP::FileSystemFlags;

const std::string DriveItem::protectedByMeDecoration = "com.ostrane-storage.velmora.drive.fp.protected-by-me";
const std::string DriveItem::protectedByOtherDecoration = "com.ostrane-storage.velmora.drive.fp.protected-by-other";

namespace {

// The metadata version starts with the item schema version, so a schema change gives every item a new version.
constexpr const char* metadataVersionPrefix = "7:";
constexpr auto userIdLifetime = std::chrono::seconds(5);

// The outer optional is empty until a lookup has been made; the inner one is empty when the lookup
// found no user. That second result is cached too, so being signed out does not cause a lookup on
// every call.
struct UserIdCache {
    std::mutex lock;
    std::optional<std::pair<std::optional<std::int64_t>, Platform::TimePoint>> entry;
};

UserIdCache& userIdCache() {
    static UserIdCache c;
    return c;
}

}  // namespace

std::shared_ptr<const DriveItem> DriveItem::root() {
    static const std::shared_ptr<const DriveItem> item(new DriveItem());
    return item;
}

// The hash comes first so that a new timestamp alone does not make the contents look changed. With
// hash "ab" and a timestamp going from T1 to T2, this stays "ab" while the metadata version goes
// from "7:T1" to "7:T2".
std::string DriveItem::contentVersionData(const std::optional<DriveNode>& node) {
    if (!node) return "v0";
    if (node->hash) return *node->hash;
    if (node->serverTimestamp) return *node->serverTimestamp;
    return "v0";
}

// The lock is held across the lookup, so concurrent callers wait for one result. Nothing called
// here may come back into this method, as the mutex is not recursive.
std::optional<std::int64_t> DriveItem::currentUserId() {
    auto& c = userIdCache();
    std::lock_guard lock(c.lock);
    auto now = Platform::clock().now();
    // An entry 4 seconds old is reused; at exactly 5 seconds it is looked up again. A change of
    // user can therefore go unnoticed for up to that long.
    if (c.entry && now - c.entry->second < userIdLifetime) return c.entry->first;
    std::optional<std::int64_t> id;
    // A session that carries no user id falls through to the account.
    if (auto session = DriveSharedState::loadSession(); session && session->userId) {
        id = session->userId;
    } else if (auto account = DriveSharedState::currentAccount()) {
        id = account->userId;
    }
    c.entry = std::make_pair(id, now);
    return id;
}

void DriveItem::resetCachesForTesting() {
    {
        auto& c = userIdCache();
        std::lock_guard lock(c.lock);
        c.entry.reset();
    }
    DriveSharedState::resetLocalTimesCacheForTesting();
}

// A missing edit permission counts as granted; the root is never editable.
bool DriveItem::isEditable() const { return node_ && node_->editPermission.value_or(true); }

// Protection without a user id, or with no current user known, counts as someone else's.
bool DriveItem::isProtectedByCurrentUser() const {
    if (!node_ || !node_->fileProtected || !node_->fileProtected->userId) return false;
    auto me = currentUserId();
    return me && *me == *node_->fileProtected->userId;
}

FP::ItemIdentifier DriveItem::itemIdentifier() const {
    if (!node_) return FP::ItemIdentifier::rootContainer();
    return FP::ItemIdentifier(node_->nodeId);
}

// A top-level folder sits under the root whatever parent its node names.
FP::ItemIdentifier DriveItem::parentItemIdentifier() const {
    if (!node_ || node_->nodeType == NodeType::base || !node_->parentNodeId) return FP::ItemIdentifier::rootContainer();
    return FP::ItemIdentifier(*node_->parentNodeId);
}

std::string DriveItem::filename() const { return node_ ? node_->name : "Velmora"; }

std::optional<FP::UniformType> DriveItem::contentType() const {
    if (!node_ || node_->isContainer()) return FP::UniformType::folder();
    std::string extension = Platform::Unicode::lowercased(pathExtension(node_->name));
    if (extension.empty()) return FP::UniformType::data();
    return FP::UniformType::fromFilenameExtension(extension, FP::UniformType::data()).value_or(FP::UniformType::data());
}

std::optional<std::int64_t> DriveItem::documentSize() const {
    if (!node_ || node_->nodeType != NodeType::file) return std::nullopt;
    return node_->size.value_or(0);
}

std::optional<Platform::TimePoint> DriveItem::creationDate() const {
    if (!node_) return std::nullopt;
    // Each date falls back by itself: a cached entry with only a modification time still leaves
    // the creation date to the service's value.
    if (auto local = DriveSharedState::cachedLocalTimes(*node_); local && local->created) return local->created;
    return DriveAPIDate::date(node_->creationTime);
}

std::optional<Platform::TimePoint> DriveItem::contentModificationDate() const {
    if (!node_) return std::nullopt;
    if (auto local = DriveSharedState::cachedLocalTimes(*node_); local && local->modified) return local->modified;
    if (node_->lastWriteTime) return DriveAPIDate::date(node_->lastWriteTime);
    return DriveAPIDate::date(node_->serverTimestamp);
}

std::optional<FP::ItemVersion> DriveItem::itemVersion() const {
    std::string metadata = metadataVersionPrefix;
    metadata += (node_ && node_->serverTimestamp) ? *node_->serverTimestamp : "v0";
    return FP::ItemVersion{contentVersionData(node_), metadata};
}

std::optional<FileSystemFlags> DriveItem::fileSystemFlags() const {
    if (!node_) return FileSystemFlags::userExecutable | FileSystemFlags::userReadable;
    FileSystemFlags flags = FileSystemFlags::userReadable;
    if (node_->isContainer()) flags |= FileSystemFlags::userExecutable;
    // Protection blocks writing only for files, and not for the user who set it; on a container it
    // is ignored here.
    bool writable = isEditable() && (node_->isContainer() || !node_->fileProtected || isProtectedByCurrentUser());
    if (writable) flags |= FileSystemFlags::userWritable;
    return flags;
}

std::optional<Capabilities> DriveItem::capabilities() const {
    constexpr Capabilities all = Capabilities::reading | Capabilities::writing | Capabilities::reparenting |
                                 Capabilities::renaming | Capabilities::deleting;
    if (!node_ || !isEditable()) return Capabilities::reading;
    switch (node_->nodeType) {
        // Children may be added to a top-level folder; it is never renamed, moved or deleted here.
        case NodeType::base: return Capabilities::reading | Capabilities::writing;
        case NodeType::folder: return all;
        default:
            if (!node_->fileProtected || isProtectedByCurrentUser()) return all;
            return Capabilities::reading;
    }
}

std::optional<std::vector<FP::DecorationIdentifier>> DriveItem::decorations() const {
    if (!node_ || !node_->fileProtected) return std::nullopt;
    return std::vector<FP::DecorationIdentifier>{isProtectedByCurrentUser() ? protectedByMeDecoration
                                                                             : protectedByOtherDecoration};
}

std::optional<FP::UserInfo> DriveItem::userInfo() const {
    if (!node_ || node_->nodeType != NodeType::file || !node_->isUnderSharedFolder()) return std::nullopt;
    return FP::UserInfo{{canProtectKey, node_->canProtect()}, {canUnprotectKey, node_->canUnprotect(currentUserId())}};
}
