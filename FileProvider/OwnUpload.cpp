#include "FileProvider/OwnUpload.h"

#include "Platform/Clock.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/UUIDv7.h"
#include "Shared/ZipWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>

OwnUpload::OwnUpload(std::string itemKey, const DriveNode& parent) : key_(std::move(itemKey)) {
    auto store = DriveSharedState::openMetadataStore();
    auto transaction = store.transaction();
    if (auto saved = store.ownUpload(key_)) {
        identity_ = DriveAPIClient::UploadIdentity{saved->nodeId, saved->announcedAt};
        parentNodeId_ = saved->parentNodeId;
        sent_ = std::move(saved->sent);
        resumed_ = true;
    } else {
        identity_ = DriveAPIClient::UploadIdentity{makeUUIDv7String(), Platform::clock().now()};
        parentNodeId_ = parent.nodeId;
        store.saveOwnUpload(key_, {identity_.nodeId, identity_.at, parentNodeId_, {}});
    }
    transaction.commit();
}

OwnUpload::OwnUpload(std::string itemKey, DriveMetadataStore::OwnUploadRow row)
    : key_(std::move(itemKey)),
      identity_{std::move(row.nodeId), row.announcedAt},
      parentNodeId_(std::move(row.parentNodeId)),
      sent_(std::move(row.sent)),
      resumed_(true) {}

std::optional<OwnUpload> OwnUpload::saved(std::string itemKey) {
    auto row = DriveSharedState::openMetadataStore().ownUpload(itemKey);
    if (!row) return std::nullopt;
    return OwnUpload(std::move(itemKey), std::move(*row));
}

std::string OwnUpload::copyKey(const std::string& itemKey) { return "conflict-copy/" + itemKey; }

OwnUpload::Contents OwnUpload::contentsOf(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) throw std::system_error(errno, std::generic_category(), "cannot read the contents");
    char hash[9];
    std::snprintf(hash, sizeof hash, "%08X", static_cast<unsigned>(ZipWriter::crc32(file)));
    return {static_cast<std::int64_t>(info.st_size), hash};
}

bool OwnUpload::holds(const DriveNode& node, const Contents& contents) {
    return node.size == contents.size && node.hash &&
           Platform::Unicode::lowercased(*node.hash) == Platform::Unicode::lowercased(contents.hash);
}

bool OwnUpload::made(const DriveNode& node) const {
    // Nothing of this operation went out before: whatever the service holds, it did not make it.
    if (!resumed_) return false;
    if (node.driveTimestamp != DriveAPIDate::driveTicks(identity_.at) || node.driveId != DriveAPIClient::driveId()) return false;
    // The service leaves both on a node somebody else writes: only the bytes say whose it is now.
    return std::any_of(sent_.begin(), sent_.end(), [&](const Contents& contents) { return holds(node, contents); });
}

OwnUpload::Contents OwnUpload::sending(const std::filesystem::path& file) {
    Contents contents = contentsOf(file);
    if (std::find(sent_.begin(), sent_.end(), contents) == sent_.end()) {
        auto store = DriveSharedState::openMetadataStore();
        store.addOwnUploadContents(key_, contents);
        sent_.push_back(contents);
    }
    return contents;
}

std::optional<DriveNode> OwnUpload::send(DriveAPIClient& client, const std::filesystem::path& file, const DriveNode& parent,
                                         std::optional<DriveNode> existing, const DriveAPIClient::ProgressReport& report,
                                         std::stop_token stop) {
    const Contents sent = sending(file);
    if (!existing && resumed_) existing = madeEarlier(client, parent, stop);
    if (existing && made(*existing) && holds(*existing, sent)) {
        DriveLog::log(DriveLog::Level::info, "upload: 前回の送信がすでに届いている → 送り直さない " + existing->nodeId);
        return existing;
    }
    try {
        return client.uploadWithProgress(file, parent, existing, report, stop, identity_);
    } catch (const DriveAPIError& error) {
        // A conflict with the node an earlier sending of this operation made: that sending reached
        // the service, and its answer never reached here.
        const std::string announced = existing ? existing->nodeId : identity_.nodeId;
        std::optional<DriveNode> mine = error.kind() == DriveAPIError::Case::conflict ? error.serverNode() : std::nullopt;
        if (!mine || mine->nodeId != announced || !made(*mine)) throw;
        if (holds(*mine, sent)) {
            DriveLog::log(DriveLog::Level::info, "upload: 前回の送信がすでに届いていた → 送り直さない " + mine->nodeId);
            return mine;
        }
        // Sent over it with the same identity: should this answer be lost too, the next retry
        // still knows either version for its own.
        DriveLog::log(DriveLog::Level::info, "upload: 前回の送信が届いていた → その版の上に送る " + mine->nodeId);
        return client.uploadWithProgress(file, parent, mine, report, stop, identity_);
    }
}

std::optional<DriveNode> OwnUpload::sendCopy(DriveAPIClient& client, const std::filesystem::path& file,
                                             const DriveNode& parent, std::stop_token stop) {
    const Contents sent = sending(file);
    // The copy an earlier sending made, when it holds these very contents in the version it made.
    auto isTheCopy = [&](const DriveNode& node) { return node.nodeId == identity_.nodeId && made(node) && holds(node, sent); };
    if (resumed_) {
        for (auto& node : client.fetchIndex(parent.nodeId, 1, stop).nodes) {
            if (node.nodeId != identity_.nodeId) continue;
            if (isTheCopy(node)) {
                DriveLog::log(DriveLog::Level::info, "upload: 前回送った競合コピーがすでに届いている → 作り直さない " + node.nodeId);
                return std::move(node);
            }
            // Other contents there (written since, or an edit made since): that copy is kept as it
            // is, and these go as a copy of their own.
            renew(parent, sent);
            break;
        }
    }
    try {
        return client.upload(file, parent, std::nullopt, stop, identity_);
    } catch (const DriveAPIError& error) {
        // Its id taken: the copy an earlier sending made, moved elsewhere since.
        std::optional<DriveNode> mine = error.kind() == DriveAPIError::Case::conflict ? error.serverNode() : std::nullopt;
        if (!resumed_ || !mine || mine->nodeId != identity_.nodeId) throw;
        if (isTheCopy(*mine)) {
            DriveLog::log(DriveLog::Level::info, "upload: 前回送った競合コピーがすでに届いていた → 作り直さない " + mine->nodeId);
            return mine;
        }
        renew(parent, sent);
        return client.upload(file, parent, std::nullopt, stop, identity_);
    }
}

void OwnUpload::renew(const DriveNode& parent, const Contents& sent) {
    DriveMetadataStore::OwnUploadRow row{makeUUIDv7String(), Platform::clock().now(), parent.nodeId, {sent}};
    {
        auto store = DriveSharedState::openMetadataStore();
        auto transaction = store.transaction();
        store.saveOwnUpload(key_, row);
        transaction.commit();
    }
    identity_ = DriveAPIClient::UploadIdentity{row.nodeId, row.announcedAt};
    parentNodeId_ = row.parentNodeId;
    sent_ = row.sent;
    resumed_ = false;
}

std::optional<OwnUpload::Left> OwnUpload::leftOnService(DriveAPIClient& client, std::stop_token stop) const {
    // Identities saved before the folder was kept say nowhere to look.
    if (!resumed_ || !parentNodeId_) return std::nullopt;
    DriveAPIClient::IndexListing listing;
    try {
        listing = client.fetchIndex(*parentNodeId_, 1, stop);
    } catch (const DriveAPIError& error) {
        // The folder is gone, and whatever the sending made there with it.
        if (error.kind() == DriveAPIError::Case::http && error.status() == 404) return std::nullopt;
        throw;
    }
    for (auto& node : listing.nodes) {
        if (node.nodeId != identity_.nodeId) continue;
        const bool unchanged = made(node);
        return Left{std::move(node), unchanged};
    }
    return std::nullopt;
}

void OwnUpload::finish() const {
    try {
        auto store = DriveSharedState::openMetadataStore();
        auto transaction = store.transaction();
        store.deleteOwnUpload(key_);
        transaction.commit();
    } catch (...) {
        // Left behind, the identity only makes a later sending of the same item look for its node.
    }
}

std::optional<DriveNode> OwnUpload::madeEarlier(DriveAPIClient& client, const DriveNode& parent, std::stop_token stop) const {
    for (auto& node : client.fetchIndex(parent.nodeId, 1, stop).nodes) {
        if (node.nodeId != identity_.nodeId) continue;
        if (!made(node)) throw DriveAPIError::conflict(node);
        return std::move(node);
    }
    return std::nullopt;
}
