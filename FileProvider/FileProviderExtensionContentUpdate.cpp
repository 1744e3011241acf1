// New contents of an existing file: sent as a new version of its node from a private snapshot, or
// kept as a conflict copy beside it when the edit was made against a version the service has moved
// past.
#include "FileProvider/ConflictCopyUpload.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ItemCreation.h"
#include "FileProvider/ModifyItemTask.h"
#include "FileProvider/OwnUpload.h"
#include "FileProvider/TemporaryItems.h"
#include "FileProvider/UploadReporter.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"
#include "Platform/Unicode.h"

namespace FP = Platform::FileProvider;
using DriveLog::Level;

namespace {

// Whether the node holds the file's bytes; an unreadable file holds nothing.
bool holdsFile(const DriveNode& node, const std::filesystem::path& file) {
    try {
        return OwnUpload::holds(node, OwnUpload::contentsOf(file));
    } catch (...) {
        return false;
    }
}

// The service's version when the edit was kept beside it or in the backup folder; a failure that
// keeps the local edit when it was kept nowhere, since the service's version would replace it.
void answerConflict(ModifyItem::State& state, ConflictCopyOutcome outcome) {
    if (outcome.lost) {
        ModifyItem::failKeepingEdit(state, outcome.lost);
        return;
    }
    const DriveNode& shown = outcome.server;
    state.storedUnannounced = true;
    DriveSharedState::recordOwnChildChange(state.node.nodeId, "conflict",
                                           std::vector<std::optional<std::string>>{state.node.parentNodeId},
                                           shown.serverTimestamp);
    state.completion(std::make_shared<DriveItem>(shown), FP::ItemFields::none, true, nullptr);
}

}  // namespace

bool ModifyItem::updateContents(State& state) {
    const std::filesystem::path& contents = *state.contents;
    std::optional<DriveNode> parentNode;
    try {
        auto store = DriveSharedState::openMetadataStore();
        parentNode = store.node(state.node.parentNodeId.value_or(""));
    } catch (...) {
    }
    const DriveNode parentRecord = parentNode ? *parentNode : state.node;

    if (FileProviderExtension::exceedsUploadLimit(contents, state.node.name, parentRecord.name, state.identifier.rawValue(),
                                                  "update")) {
        state.completion(nullptr, FP::ItemFields::none, false, FP::makeError(FP::Error::Code::cannotSynchronize));
        return true;
    }

    std::optional<OwnUpload> own;
    try {
        own.emplace(state.identifier.rawValue(), parentRecord);
    } catch (...) {
        fail(state, std::current_exception());
        return true;
    }

    const std::string& base = state.baseVersion.contentVersion;
    const std::string storedVersion = DriveItem::contentVersionData(state.node);
    if (base == FP::ItemVersion::beforeFirstSyncComponent()) {
        DriveLog::log(Level::info, [&] {
            return "modifyItem: 未同期の内容で置き換え（一時名からの保存）→ 既存ノードへ上書き " + DriveLog::nameForLog(state.node.name);
        });
    } else if (base != storedVersion && !own->made(state.node)) {
        // A version stored since that this edit's own earlier sending made (its answer lost) is no
        // other version: the edit goes on from it.
        // The service may already hold exactly these contents: this edit's own upload, stored before
        // a later step of the same change failed. Sending them again loses nothing of anybody's.
        if (!holdsFile(state.node, contents)) {
            DriveLog::log(Level::info, [&] {
                return "modifyItem: baseVersion 不一致 → 競合扱い " + DriveLog::nameForLog(state.node.name) + " （OS: " +
                       DriveLog::escapedForLog(Platform::Unicode::decodeLossy(base)) + " / 手元: " +
                       DriveLog::escapedForLog(storedVersion) + "）";
            });
            answerConflict(state, uploadConflictCopy(contents, state.node, state.node, parentRecord, *state.client,
                                                     state.identifier.rawValue(), state.stop()));
            own->finish();
            return true;
        }
    }

    state.node = DriveSharedState::adoptVersionAfterOwnFolderMove(state.node, *state.client, true, state.stop());
    // A rename without a change of folder travels with the upload.
    bool renameTravels = state.has(FP::ItemFields::filename) && !Platform::Unicode::canonicallyEqual(state.newName, state.node.name) &&
                         (!state.has(FP::ItemFields::parentItemIdentifier) ||
                          (state.node.parentNodeId && state.parentNodeId() == state.node.parentNodeId));
    std::string uploadName = renameTravels ? state.newName : state.node.name;

    std::optional<TemporaryItems::Folder> snapshotFolder;
    std::filesystem::path snapshot;
    try {
        snapshotFolder.emplace(TemporaryItems::uploadPrefix);
        snapshot = snapshotFolder->file(uploadName);
        std::filesystem::copy_file(contents, snapshot);
    } catch (...) {
        fail(state, std::current_exception());
        return true;
    }

    auto reporter = UploadReporter::forFile(state.identifier.rawValue(), uploadName, parentRecord.name, "update", snapshot);
    reporter.start();
    std::optional<DriveNode> uploaded;
    try {
        uploaded = own->send(*state.client, snapshot, parentRecord, state.node,
                             [&reporter](double fraction) { reporter.report(fraction); }, state.stop());
    } catch (const DriveAPIError& error) {
        if (error.kind() != DriveAPIError::Case::conflict) {
            snapshotFolder.reset();
            fail(state, std::current_exception());
            return true;
        }
        reporter.finish();
        std::optional<DriveNode> shown;
        if (error.serverNode() && error.serverNode()->nodeId == state.node.nodeId) shown = error.serverNode();
        bool nameTaken = error.serverNode() && !shown;
        DriveLog::log(Level::info, [&] {
            return "modifyItem: サーバー競合 " + DriveLog::nameForLog(state.node.name) + (nameTaken ? "（新しい名前が別ノードと同名）" : "");
        });
        answerConflict(state, uploadConflictCopy(contents, state.node, shown, parentRecord, *state.client,
                                                 state.identifier.rawValue(), state.stop()));
        own->finish();
        return true;
    } catch (...) {
        snapshotFolder.reset();
        fail(state, std::current_exception());
        return true;
    }
    if (uploaded) {
        state.node = std::move(*uploaded);
        rememberLocalTimes(state.node, state.item, contents);
    }
    reporter.finish();
    // Stored at once: a rename or move that fails next must neither lose this version nor make the
    // retry of the same edit a conflict.
    DriveSharedState::applyFolderListing({state.node}, std::nullopt);
    own->finish();
    DriveSharedState::recordOwnChildChange(state.node.nodeId, "update",
                                           std::vector<std::optional<std::string>>{state.node.parentNodeId},
                                           state.node.serverTimestamp);
    return false;
}
