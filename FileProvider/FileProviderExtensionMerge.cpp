// A rename onto an existing file (the last step of an application's save through a temporary name),
// the adoption of a folder version this device's own change produced, and the re-read of one node
// from its parent's listing after the service refused a change.
#include "FileProvider/ConflictCopyUpload.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ItemCreation.h"
#include "FileProvider/ModifyItemTask.h"
#include "FileProvider/TemporaryItems.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveAPIDate.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"

#include <chrono>
#include <system_error>

namespace fs = std::filesystem;
using DriveLog::Level;

namespace {

std::string stampText(const std::optional<std::string>& stamp) { return stamp ? *stamp : "-"; }

void logVersionUnavailable(const DriveNode& node) {
    DriveLog::log(Level::info, [&] {
        return "modifyItem: 自分の操作で進んだフォルダの版を取得できず、手元の版で送る " + DriveLog::nameForLog(node.name);
    });
}

// Only once the target holds the contents, as a new version or as a conflict copy.
void deleteTemporaryNode(const DriveNode& node, DriveAPIClient& client, std::stop_token stop) {
    try {
        client.deleteNode(node, std::move(stop));
    } catch (...) {
        // The temporary node stays on the service; the merge itself is done.
    }
    DriveSharedState::removeNodeLocally(node.nodeId);
}

}  // namespace

std::string FileProviderExtension::mergeTargetLogMessage(const std::string& targetId, bool revived, bool withContents) {
    return "modifyItem: リネーム先に同名既存 → " + targetId + " へ寄せる（既存: " +
           (revived ? "削除保留から取り消し" : "キャッシュ") + " / 内容: " + (withContents ? "OS" : "サーバーの一時ノード") + "）";
}

bool FileProviderExtension::savedOverAnotherVersion(const std::optional<Platform::FileProvider::Request::Replaced>& replaced,
                                                    const DriveNode& target) {
    if (!replaced || !replaced->version || !replaced->identifier || !replaced->identifier->isItem()) return false;
    if (replaced->identifier->rawValue() != target.nodeId) return false;
    return replaced->version->contentVersion != DriveItem::contentVersionData(target);
}

bool FileProviderExtension::savedOverAnotherNode(const std::optional<Platform::FileProvider::Request::Replaced>& replaced,
                                                 const DriveNode& target) {
    if (!replaced) return false;
    return !replaced->identifier || replaced->identifier->rawValue() != target.nodeId;
}

DriveNode FileProviderExtension::downloadTemporaryNodeContents(const DriveNode& node, const fs::path& destination,
                                                               DriveAPIClient& client, std::stop_token stop) {
    client.download(node.nodeId, destination, node.size, stop);
    std::error_code ec;
    auto fileSize = fs::file_size(destination, ec);
    std::int64_t actual = ec ? -1 : static_cast<std::int64_t>(fileSize);
    auto fits = [actual](const DriveNode& n) { return n.size ? *n.size == actual : actual > 0; };
    if (fits(node)) return node;
    // Written elsewhere since it was stored here: what the service lists now is what was downloaded.
    if (auto current = refetchServerNode(node, client, stop); current && fits(*current)) {
        DriveLog::log(Level::info, "modifyItem: 一時ノードは他で書き換えられていた → サーバーの今の内容で寄せる " + node.nodeId);
        return *current;
    }
    DriveLog::log(Level::error, "modifyItem: 一時ノードの内容を取得できません " + node.nodeId + "（期待 " +
                                    (node.size ? std::to_string(*node.size) : std::string("-")) + " / 実際 " +
                                    std::to_string(actual) + "）");
    throw DriveAPIError::invalidResponse();
}

FileProviderExtension::MergeResult FileProviderExtension::mergeIntoExistingNode(const DriveNode& itemNode,
                                                                                const DriveNode& target,
                                                                                const std::string& targetParentId,
                                                                                const std::optional<fs::path>& contents,
                                                                                DriveAPIClient& client,
                                                                                std::stop_token stop,
                                                                                bool changedElsewhere) {
    TemporaryItems::Folder staging(TemporaryItems::mergePrefix);
    // The target's name comes from the service: joined safely, a name that is no single component throws.
    fs::path staged = staging.file(target.name);
    // The temporary node as the service holds it: its deletion below names that version.
    DriveNode temporary = itemNode;
    if (contents) {
        fs::copy_file(*contents, staged, fs::copy_options::overwrite_existing);
    } else {
        temporary = downloadTemporaryNodeContents(itemNode, staged, client, stop);
    }
    if (auto limit = exceedsUploadLimit(staged, target.name, std::nullopt, itemNode.nodeId, "update")) {
        std::rethrow_exception(limit);
    }

    std::optional<DriveNode> parent;
    try {
        auto store = DriveSharedState::openMetadataStore();
        parent = store.node(targetParentId);
    } catch (...) {
    }
    const DriveNode& parentRecord = parent ? *parent : target;
    DriveNode adopted = DriveSharedState::adoptVersionAfterOwnFolderMove(target, client, false, stop);

    // The target's folder is gone on the service: the contents the user saved become a new file
    // there (the caller tells the system, which makes it and its folders again), and the temporary
    // node goes as after any merge, or it would stay on the service where the drive no longer shows it.
    auto leaveWhenGone = [&](const std::exception_ptr& error) {
        if (contents && isGoneOnService(error)) deleteTemporaryNode(temporary, client, stop);
    };
    std::optional<DriveNode> uploaded;
    // What the service now holds over the target, when it is not the version the user saved over.
    std::optional<std::optional<DriveNode>> changedTarget;
    if (changedElsewhere) {
        // The service would take the upload: it holds it to the version stored here, which came
        // from elsewhere after the user's save.
        changedTarget.emplace(target);
    } else {
        try {
            uploaded = client.upload(staged, parentRecord, adopted, stop);
        } catch (const DriveAPIError& error) {
            if (error.kind() != DriveAPIError::Case::conflict) {
                leaveWhenGone(std::current_exception());
                throw;
            }
            changedTarget.emplace(error.serverNode());
        }
    }
    if (changedTarget) {
        DriveLog::log(Level::info, "modifyItem: 上書きリネーム先がサーバーで更新済み → 競合コピーを作成 " + adopted.nodeId);
        auto outcome = uploadConflictCopy(staged, adopted, *changedTarget, parentRecord, client, itemNode.nodeId, stop);
        if (outcome.lost) {
            // Kept nowhere, the temporary node stays: it may hold the only copy of the contents.
            leaveWhenGone(outcome.lost);
            return MergeResult{std::move(outcome.server), false, outcome.lost};
        }
        deleteTemporaryNode(temporary, client, stop);
        return MergeResult{std::move(outcome.server), true, nullptr};
    }
    DriveNode merged = uploaded ? *uploaded : adopted;
    if (contents) rememberLocalTimes(merged, nullptr, contents);
    deleteTemporaryNode(temporary, client, stop);
    DriveSharedState::applyFolderListing({merged}, std::nullopt);
    DriveLog::log(Level::info, "modifyItem: 寄せ完了 " + merged.nodeId + " 版=" + DriveItem::contentVersionData(merged) +
                                   "（既存の版=" + DriveItem::contentVersionData(adopted) +
                                   " / 一時ノードの版=" + DriveItem::contentVersionData(itemNode) + "）");
    return MergeResult{merged, false, nullptr};
}

DriveNode FileProviderExtension::adoptOwnFolderVersion(const DriveNode& node, DriveAPIClient& client, std::stop_token stop) {
    if (!node.isContainer()) return node;
    auto ownChange = DriveSharedState::adoptedFolderVersion(node);
    if (!ownChange) return node;
    // One own change is adopted once, whatever happens next.
    try {
        auto store = DriveSharedState::openMetadataStore();
        store.deleteOwnChildChange(node.nodeId);
    } catch (...) {
    }
    if (!node.parentNodeId) {
        logVersionUnavailable(node);
        return node;
    }
    std::vector<DriveNode> listing;
    try {
        listing = client.fetchIndex(*node.parentNodeId, 1, stop).nodes;
    } catch (...) {
        logVersionUnavailable(node);
        return node;
    }
    const DriveNode* listed = nullptr;
    for (const auto& candidate : listing) {
        if (candidate.nodeId == node.nodeId) listed = &candidate;
    }
    if (!listed) {
        logVersionUnavailable(node);
        return node;
    }
    if (!Platform::Unicode::canonicallyEqual(listed->name, node.name) || listed->parentNodeId != node.parentNodeId) {
        DriveLog::log(Level::info, [&] {
            return "modifyItem: フォルダがサーバーでリネーム・移動されていたため取り込まない " + DriveLog::nameForLog(node.name);
        });
        return node;
    }
    auto listedTime = DriveAPIDate::date(listed->serverTimestamp);
    if (listedTime && std::chrono::duration<double>(*listedTime - *ownChange).count() <= 1.0) {
        DriveSharedState::applyFolderListing({*listed}, std::nullopt);
        DriveLog::log(Level::info, [&] {
            return "modifyItem: 自分の操作で進んだフォルダの版を取り込んでから送る " + DriveLog::nameForLog(node.name) + " " +
                   stampText(node.serverTimestamp) + " → " + stampText(listed->serverTimestamp);
        });
        return *listed;
    }
    DriveLog::log(Level::info, [&] {
        return "modifyItem: 自分の操作の後に他の人がフォルダを変えていたため取り込まない " + DriveLog::nameForLog(node.name) + " " +
               stampText(listed->serverTimestamp);
    });
    return node;
}

std::optional<DriveNode> FileProviderExtension::refetchServerNode(const DriveNode& node, DriveAPIClient& client,
                                                                  std::stop_token stop, bool* folderGone) {
    if (folderGone) *folderGone = false;
    if (!node.parentNodeId) return node;
    std::vector<DriveNode> listing;
    try {
        listing = client.fetchIndex(*node.parentNodeId, 1, stop).nodes;
    } catch (...) {
        // Its folder is gone from the service, and the node with it; any other failure tells nothing.
        if (!isGoneOnService(std::current_exception())) return node;
        if (folderGone) *folderGone = true;
        return std::nullopt;
    }
    DriveSharedState::applyFolderListing(listing, node.parentNodeId);
    for (auto& listed : listing) {
        if (listed.nodeId == node.nodeId) return listed;
    }
    return std::nullopt;
}
