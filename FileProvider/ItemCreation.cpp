/*
 * Settles which node a newly written file belongs to and keeps that file's own dates on this
 * device. findAtomicSaveTarget looks for a node the file can replace, contentsMatch compares a
 * file with a node by checksum, and createConflictCopy uploads the contents as a separate node
 * when the name is taken. rememberLocalTimes passes the file's dates on to be saved under the
 * node's server version. The functions keep no state of their own between calls; what lasts goes
 * through the shared store and the service.
 */
#include "FileProvider/ItemCreation.h"

#include "FileProvider/LocalTimesCache.h"
#include "FileProvider/OwnUpload.h"
#include "FileProvider/TemporaryItems.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"
#include "Shared/ZipWriter.h"
#include "Platform/Unicode.h"

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
namespace FP = Platform::FileProvider;

namespace {

Platform::TimePoint timeOf(const struct statx_timestamp& stamp) {
    return Platform::TimePoint(std::chrono::duration_cast<Platform::Duration>(std::chrono::seconds(stamp.tv_sec) +
                                                                              std::chrono::nanoseconds(stamp.tv_nsec)));
}

}  // namespace

void rememberLocalTimes(const std::optional<DriveNode>& node, const FP::ItemPointer& item,
                        const std::optional<fs::path>& contents) {
    if (!node || node->isContainer()) return;
    std::optional<Platform::TimePoint> modified = item ? item->contentModificationDate() : std::nullopt;
    std::optional<Platform::TimePoint> created = item ? item->creationDate() : std::nullopt;
    // Each date is filled in separately, so a date the item already gives is not replaced by the
    // file's.
    if ((!modified || !created) && contents) {
        struct statx info {};
        // The mask tells which fields were really filled in. A file system without birth times
        // leaves STATX_BTIME unset, and the creation date then stays empty.
        if (::statx(AT_FDCWD, contents->c_str(), 0, STATX_MTIME | STATX_BTIME, &info) == 0) {
            if (!modified && (info.stx_mask & STATX_MTIME)) modified = timeOf(info.stx_mtime);
            if (!created && (info.stx_mask & STATX_BTIME)) created = timeOf(info.stx_btime);
        }
    }
    // saveLocalTimes ignores a call without a server timestamp or without either date, so neither
    // is checked here.
    DriveSharedState::saveLocalTimes(node->nodeId, node->serverTimestamp, modified, created);
}

bool contentsMatch(const fs::path& contents, const DriveNode& candidate) {
    if (!candidate.hash) return false;
    try {
        // Eight hex digits and the terminating zero. The padding matters: a checksum of 0x1a2b
        // becomes "00001a2b". The node's hash is lowercased because %x writes lowercase digits.
        char text[9];
        std::snprintf(text, sizeof text, "%08x", ZipWriter::crc32(contents));
        return text == Platform::Unicode::lowercased(*candidate.hash);
    } catch (...) {
        return false;  // unreadable: treated as different contents
    }
}

std::optional<DriveNode> createConflictCopy(const fs::path& contents, const std::string& name, const DriveNode& parent,
                                            const std::optional<DriveNode>& serverNode, DriveAPIClient& client,
                                            const std::string& operationKey, std::stop_token stop) {
    DriveLog::log(DriveLog::Level::info, "createItem: サーバーに同名あり " + (serverNode ? serverNode->nodeId : std::string("?")) +
                                             " → 上書きせず競合コピーとして作成");
    const std::string copyName = conflictCopyName(name, Platform::clock().now());
    // Declared before the upload steps so that the staged copy outlives them.
    TemporaryItems::Folder folder(TemporaryItems::conflictPrefix);
    // The service names the new node after the uploaded file.
    const fs::path copy = folder.file(copyName);
    fs::copy_file(contents, copy);
    OwnUpload own(OwnUpload::copyKey(operationKey), parent);
    // Captures by reference, so it must not be kept beyond this call.
    auto sending = [&](const fs::path& file) { return own.sendCopy(client, file, parent, stop); };
    auto node = uploadUnderFreeCopyName(copy, parent, client, stop, sending).node;
    if (node) {
        // Reached only with a node in hand; after an empty result or an exception the saved
        // identity remains for the retry.
        own.finish();
        DriveLog::log(DriveLog::Level::info, [&] { return "createItem: 競合コピーを作成 " + DriveLog::nameForLog(node->name); });
        DriveSharedState::queueNotification(
            "ファイルを更新できません",
            name + "は、すでに別のユーザーにより更新されているため更新できません。このファイルは同じフォルダの「" +
                node->name + "」として保存しました。");
    }
    return node;
}

AtomicSaveTarget findAtomicSaveTarget(const std::string& name, const std::string& parentNodeId) {
    auto stored = DriveSharedState::childNamed(name, parentNodeId);
    // A stored node without a server version, or a container, is passed over, and the search goes
    // on to the pending deletions.
    if (stored && stored->serverTimestamp && !stored->isContainer()) {
        DriveSharedState::cancelPendingDelete(stored->nodeId);
        return {std::move(stored), false};
    }
    // A folder's deletion is never taken back for a file: the user's deletion of the folder stands.
    if (auto taken = DriveSharedState::takePendingDelete(name, parentNodeId, false)) return {std::move(taken), true};
    return {};
}
