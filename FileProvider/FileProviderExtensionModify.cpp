// Modifying an item: new contents, a new name, a new folder, a move to the trash. The checks answer
// at once; the work runs as a background task that merges a rename onto an existing file, sends new
// contents, then the rename, then the move, and reverts to the service's version when the service
// refuses. Other properties are answered from the stored node.
#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/ConflictCopyUpload.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/ModifyItemTask.h"
#include "FileProvider/PathExtension.h"
#include "FileProvider/UploadReporter.h"
#include "Platform/Files.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveLogBurst.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"

#include <limits>

namespace FP = Platform::FileProvider;
using DriveLog::Level;

namespace {

std::string stampText(const std::optional<std::string>& stamp) { return stamp ? *stamp : "-"; }

bool sameName(const std::string& a, const std::string& b) { return Platform::Unicode::canonicallyEqual(a, b); }

std::size_t pathComponentCount(const std::string& path) {
    std::size_t count = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) ++count;
        start = end + 1;
    }
    return count;
}

bool isRefusal(const DriveAPIError& error) {
    return error.kind() == DriveAPIError::Case::folderDepthLimit ||
           (error.kind() == DriveAPIError::Case::syncFailed && (error.status() == 2 || error.status() == 3));
}

// A limit refusal of an item that would lie too deep is told as a folder-depth refusal.
std::exception_ptr refusalToAnnounce(const DriveAPIError& error, const std::string& path, bool container) {
    auto thrown = std::make_exception_ptr(error);
    if (error.kind() != DriveAPIError::Case::syncFailed || error.status() != 3) return thrown;
    auto depth = DriveSharedState::maxFolderDepth();
    if (!depth) return thrown;
    // Limits that would overflow the sum cannot be reached by any path.
    if (*depth > std::numeric_limits<std::int64_t>::max() - 2) return thrown;
    std::int64_t limit = *depth + 2 - (container ? 1 : 0);
    if (static_cast<std::int64_t>(pathComponentCount(path)) >= limit) {
        return std::make_exception_ptr(DriveAPIError::folderDepthLimit());
    }
    return thrown;
}

// A bulk copy that renames thousands of temporary files writes one line and one summary, not a line
// per file. Never destroyed: a summary still due when the process ends is not worth a log write
// during its teardown.
DriveLog::Burst& extensionChangeLog() {
    static auto* burst = new DriveLog::Burst(Level::info, "modifyItem: 拡張子の変更 → 種類を更新するため内容の再送を依頼",
                                             std::chrono::seconds(5));
    return *burst;
}

void complete(ModifyItem::State& state, FP::ItemPointer item, bool shouldFetch, std::exception_ptr error) {
    state.completion(std::move(item), FP::ItemFields::none, shouldFetch, std::move(error));
}

// The folder a save was to go to is gone on the service (another computer deleted it): the user hears
// that the edit is kept as a new file in the folder made again, which the system does on hearing that
// the item is gone there, and not that the file was deleted, which it was not to the user.
void tellKeptAsNewFile(const std::string& name, const std::string& nodeId) {
    DriveSharedState::forgetRecentlyUsed(nodeId);
    DriveLog::log(Level::info, [&] {
        return "modifyItem: 保存先のフォルダがサーバーで削除済み → 新しいファイルとして残す " + DriveLog::nameForLog(name);
    });
    DriveSharedState::queueNotification("他のユーザーがフォルダを削除しました。",
                                        name + "の保存先のフォルダは、別のユーザーにより削除されていました。編集内容は、"
                                               "フォルダを作り直して新しいファイルとして保存します。");
}

// After a conflict or refusal: the node as the service has it, or gone here too.
void revert(ModifyItem::State& state, const std::function<std::string(const DriveNode&)>& logLine) {
    bool folderGone = false;
    auto server = FileProviderExtension::refetchServerNode(state.node, *state.client, state.stop(), &folderGone);
    state.storedUnannounced = true;
    if (server) {
        DriveLog::log(Level::info, [&] { return logLine(*server); });
        complete(state, std::make_shared<DriveItem>(*server), false, nullptr);
        return;
    }
    // A scratch file renamed over the file it saves (the system said what it replaced there) carries the
    // user's save: the system keeps it when it hears the item is gone.
    if (folderGone && state.replaced && state.replaced->identifier && !state.node.isContainer()) {
        tellKeptAsNewFile(state.has(FP::ItemFields::filename) ? state.newName : state.node.name, state.node.nodeId);
    } else {
        DriveLog::log(Level::info, "modifyItem: 対象がサーバーの元の場所に無い（削除・移動済み）→ 手元からも消す " + state.node.nodeId);
    }
    complete(state, nullptr, false, FP::Error::nonExistentItem(state.identifier).pointer());
}

// The folder new contents were to go to is gone on the service (another computer deleted it): the
// system hears that the item is gone there and keeps the edit as a new item where the user put it,
// making its folders again, as it does for any edit in a folder deleted elsewhere. True when it
// answered so.
bool keptAsNewFile(ModifyItem::State& state, const std::exception_ptr& error) {
    if (!state.has(FP::ItemFields::contents) || !state.contents || !FileProviderExtension::isGoneOnService(error)) return false;
    // Not a failure: the edit goes up as another item, under its own key.
    try {
        DriveSharedState::openMetadataStore().deleteUploadProgress(state.identifier.rawValue());
    } catch (...) {
    }
    tellKeptAsNewFile(state.has(FP::ItemFields::filename) ? state.newName : state.node.name, state.node.nodeId);
    complete(state, nullptr, false, FP::Error::nonExistentItem(state.identifier).pointer());
    return true;
}

// Step A. True when the rename or move went to a merge, which answered.
bool mergeIfTargetExists(ModifyItem::State& state) {
    // A move onto a file of the same name in another folder replaces it as a rename does.
    bool renames = state.has(FP::ItemFields::filename) && !sameName(state.newName, state.node.name);
    bool moves = state.has(FP::ItemFields::parentItemIdentifier) && state.parentNodeId() &&
                 state.parentNodeId() != state.node.parentNodeId;
    if ((!renames && !moves) || state.node.isContainer()) return false;
    std::optional<std::string> targetFolder =
        state.has(FP::ItemFields::parentItemIdentifier) ? state.parentNodeId() : state.node.parentNodeId;
    if (!targetFolder) return false;
    std::optional<std::filesystem::path> contents = state.has(FP::ItemFields::contents) ? state.contents : std::nullopt;
    if (!contents && !state.node.serverTimestamp) return false;

    std::optional<DriveNode> target;
    bool revived = false;
    if (auto stored = DriveSharedState::childNamed(state.newName, targetFolder);
        stored && stored->nodeId != state.node.nodeId && !stored->isContainer() && stored->serverTimestamp) {
        target = std::move(stored);
    } else {
        std::optional<DriveNode> pending;
        try {
            auto store = DriveSharedState::openMetadataStore();
            pending = store.takePendingDelete(state.newName, targetFolder);
        } catch (...) {
            return false;
        }
        if (!pending) return false;
        if (pending->isContainer() || pending->nodeId == state.node.nodeId) {
            DriveSharedState::recordPendingDelete(*pending);
            return false;
        }
        target = std::move(pending);
        revived = true;
    }

    DriveLog::log(Level::info, FileProviderExtension::mergeTargetLogMessage(target->nodeId, revived, contents.has_value()));
    // The user saved over the version the host held of this very node; another one here came from
    // elsewhere. A stored node the user did not save over (the name was free where the user saved,
    // or held another node there) is another computer's: it is kept as it is, as a newer version is.
    // (A file deleted here and taken back is sent over in the version deleted here, which the
    // service holds the upload to.)
    const bool notSavedOver = !revived && FileProviderExtension::savedOverAnotherNode(state.replaced, *target);
    if (notSavedOver) {
        DriveLog::log(Level::info, "modifyItem: リネーム先の同名既存はこの端末が上書きしたものではない → 寄せない " + target->nodeId);
    }
    const bool changedElsewhere = notSavedOver || FileProviderExtension::savedOverAnotherVersion(state.replaced, *target);
    try {
        auto result = FileProviderExtension::mergeIntoExistingNode(state.node, *target, *targetFolder, contents,
                                                                   *state.client, state.stop(), changedElsewhere);
        if (result.lost) {
            if (revived) DriveSharedState::recordPendingDelete(*target);
            ModifyItem::failKeepingEdit(state, result.lost);
            return true;
        }
        if (!revived) DriveSharedState::markResaved(result.node.nodeId);
        DriveSharedState::recordOwnChildChange(result.node.nodeId, "update",
                                               std::vector<std::optional<std::string>>{result.node.parentNodeId},
                                               result.node.serverTimestamp);
        state.progress->setCompletedUnitCount(1);
        // Only a merge that met another user's version asks for the contents again: it kept a copy.
        state.storedUnannounced = result.shouldFetchContent;
        complete(state, std::make_shared<DriveItem>(result.node), result.shouldFetchContent, nullptr);
    } catch (...) {
        auto error = std::current_exception();
        if (revived) DriveSharedState::recordPendingDelete(*target);
        if (!contents && FileProviderExtension::isGoneOnService(error)) {
            // The item, or the folder the target is in, is gone from the service: nothing can be
            // merged. The rename and move go on as onto a free name, where the service's answer
            // puts the item back where it has it, or takes it away here too. (New contents whose
            // folder is gone are kept as a new file instead: the failure below says so.)
            DriveLog::log(Level::info, "modifyItem: 寄せる先か寄せる項目がサーバーに無い → 通常のリネーム・移動として扱う " + target->nodeId);
            return false;
        }
        ModifyItem::fail(state, error);
    }
    return true;
}

// Step C. True when it answered (a revert or a failure).
bool renameAndMove(ModifyItem::State& state) {
    bool renames = state.has(FP::ItemFields::filename) && !sameName(state.newName, state.node.name);
    auto movesNow = [&] {
        return state.has(FP::ItemFields::parentItemIdentifier) &&
               (!state.node.parentNodeId || state.parentNodeId() != state.node.parentNodeId);
    };
    if (!renames && !movesNow()) return false;
    state.node = DriveSharedState::adoptVersionAfterOwnFolderMove(state.node, *state.client, true, state.stop());
    if (state.node.isContainer()) state.node = FileProviderExtension::adoptOwnFolderVersion(state.node, *state.client, state.stop());

    const std::string initialName = state.node.name;
    auto renameNow = [&](const std::string& to) -> bool {
        if (!state.has(FP::ItemFields::filename) || sameName(to, state.node.name)) return false;
        try {
            auto renamed = state.client->rename(state.node, to, state.stop());
            if (renamed) {
                state.node = std::move(*renamed);
            } else {
                state.node.name = to;
            }
            if (sameName(to, state.newName) && !state.node.isContainer() &&
                FileProviderExtension::pathExtensionChanged(initialName, state.node.name)) {
                extensionChangeLog().log([&] {
                    return "modifyItem: 拡張子の変更 → 種類を更新するため内容の再送を依頼 " + DriveLog::nameForLog(state.node.name);
                });
                state.resend = true;
            }
        } catch (const DriveAPIError& error) {
            if (error.kind() == DriveAPIError::Case::conflict) {
                DriveSharedState::queueNotification(
                    state.node.isContainer() ? "フォルダの移動/リネームが競合しました" : "ファイルの移動/リネームが競合しました",
                    state.node.name + "は、すでに別のユーザーにより更新されたか同名が存在するため移動/リネームできません。");
                revert(state, [](const DriveNode& server) {
                    return "modifyItem: リネーム競合 → サーバー版に戻す " + DriveLog::nameForLog(server.name);
                });
                return true;
            }
            if (isRefusal(error)) {
                FileProviderExtension::postRefusalNotice(
                    refusalToAnnounce(error, state.node.parentDirectory.value_or(""), state.node.isContainer()), state.node.name);
                std::string reason = UploadReporter::shortErrorText(std::make_exception_ptr(error));
                revert(state, [&](const DriveNode& server) {
                    return "modifyItem: リネームが拒否（" + reason + "）→ サーバー版に戻す " + DriveLog::nameForLog(server.name);
                });
                return true;
            }
            if (FileProviderExtension::isGoneOnService(std::current_exception())) {
                // Read back where the service has it; gone there too, it goes here as well.
                revert(state, [](const DriveNode& server) {
                    return "modifyItem: リネーム先が見つからない → サーバー版に戻す " + DriveLog::nameForLog(server.name);
                });
                return true;
            }
            ModifyItem::fail(state, std::current_exception());
            return true;
        } catch (...) {
            ModifyItem::fail(state, std::current_exception());
            return true;
        }
        return false;
    };

    auto moveNow = [&]() -> bool {
        if (!movesNow()) return false;
        std::optional<DriveNode> target;
        try {
            if (auto parentId = state.parentNodeId()) {
                auto store = DriveSharedState::openMetadataStore();
                target = store.node(*parentId);
            }
        } catch (...) {
        }
        if (!target) {
            ModifyItem::fail(state, FP::makeError(FP::Error::Code::noSuchItem));
            return true;
        }
        try {
            auto moved = state.client->move(state.node, *target, state.stop());
            if (moved) {
                state.node = std::move(*moved);
            } else {
                state.node.parentNodeId = target->nodeId;
                state.node.parentDirectory = target->path();
            }
        } catch (const DriveAPIError& error) {
            if (error.kind() == DriveAPIError::Case::conflict) {
                DriveSharedState::queueNotification(state.node.isContainer() ? "フォルダを移動できません" : "ファイルを移動できません",
                                                    state.node.name + "は、すでに別のユーザーにより更新されているため移動できません。");
                revert(state, [](const DriveNode& server) {
                    return "modifyItem: 移動競合 → サーバー版に戻す " + DriveLog::nameForLog(server.name);
                });
                return true;
            }
            if (isRefusal(error)) {
                FileProviderExtension::postRefusalNotice(refusalToAnnounce(error, target->path(), state.node.isContainer()),
                                                         state.node.name);
                std::string reason = UploadReporter::shortErrorText(std::make_exception_ptr(error));
                revert(state, [&](const DriveNode& server) {
                    return "modifyItem: 移動が拒否（" + reason + "）→ サーバー版に戻す " + DriveLog::nameForLog(server.name);
                });
                return true;
            }
            if (FileProviderExtension::isGoneOnService(std::current_exception())) {
                revert(state, [](const DriveNode& server) {
                    return "modifyItem: 移動先が見つからない → サーバー版に戻す " + DriveLog::nameForLog(server.name);
                });
                return true;
            }
            ModifyItem::fail(state, std::current_exception());
            return true;
        } catch (...) {
            ModifyItem::fail(state, std::current_exception());
            return true;
        }
        return false;
    };

    // Renamed first, then moved; but when the new name is another item's in the folder it leaves,
    // the rename there would be refused as a conflict: moved first then.
    // Another item holds the name in that folder on the service: a stored one, or one whose deletion
    // is recorded here and not sent yet.
    auto taken = [&](const std::string& name, const std::optional<std::string>& folder) {
        if (!folder) return false;
        try {
            auto other = DriveSharedState::childNamed(name, *folder);
            if (other && other->nodeId != state.node.nodeId) return true;
            for (const auto& pending : DriveSharedState::openMetadataStore().pendingDeletes(
                     std::numeric_limits<double>::max())) {
                if (pending.parentNodeId == folder && pending.nodeId != state.node.nodeId &&
                    Platform::Unicode::canonicallyEqual(pending.name, name)) {
                    return true;
                }
            }
        } catch (...) {
        }
        return false;
    };
    // Renamed first, then moved. When the new name is another item's in the folder it leaves, the
    // rename there would be refused as a conflict: moved first then. When the old name is also taken
    // in the folder it goes to, it passes through a name nobody holds.
    bool takenHere = renames && movesNow() && taken(state.newName, state.node.parentNodeId);
    if (takenHere && taken(state.node.name, state.parentNodeId())) {
        const std::string passing = ".vmdrive-move-" + Platform::Files::randomHex(8);
        return renameNow(passing) || moveNow() || renameNow(state.newName);
    }
    if (takenHere) return moveNow() || renameNow(state.newName);
    return renameNow(state.newName) || moveNow();
}

// Step D.
void succeed(ModifyItem::State& state, FileProviderExtension& extension) {
    DriveSharedState::applyFolderListing({state.node}, std::nullopt);
    DriveLog::log(Level::debug, [&] {
        return "modifyItem: 完了 " + DriveLog::nameForLog(state.node.name) + " ts=" + stampText(state.node.serverTimestamp);
    });
    if (state.has(FP::ItemFields::contents)) {
        DriveSharedState::recordOwnChildChange(state.node.nodeId, "update",
                                               std::vector<std::optional<std::string>>{state.node.parentNodeId},
                                               state.node.serverTimestamp);
    } else if (state.has(FP::ItemFields::filename) || state.has(FP::ItemFields::parentItemIdentifier)) {
        DriveSharedState::recordOwnChildChange(state.node.nodeId, state.has(FP::ItemFields::filename) ? "rename" : "move",
                                               std::vector<std::optional<std::string>>{state.node.parentNodeId,
                                                                                       state.initialParentId},
                                               state.node.serverTimestamp);
        if (state.node.serverTimestamp != state.initialServerTimestamp) DriveSharedState::recordOwnFolderMove(state.node);
    }
    state.progress->setCompletedUnitCount(1);
    complete(state, std::make_shared<DriveItem>(state.node), false, nullptr);
    if (state.resend) extension.requestContentsResend(state.identifier);
}

void runSteps(ModifyItem::State& state, FileProviderExtension& extension) {
    if (mergeIfTargetExists(state)) return;
    if (state.has(FP::ItemFields::contents) && state.contents) {
        if (ModifyItem::updateContents(state)) return;
    }
    if (renameAndMove(state)) return;
    succeed(state, extension);
}

void runTask(ModifyItem::State& state, FileProviderExtension& extension, const std::atomic<bool>& answered) {
    try {
        runSteps(state, extension);
    } catch (...) {
        // Whatever threw unforeseen, the system must hear of the change, once.
        if (!answered.load()) ModifyItem::fail(state, std::current_exception());
    }
    // A conflict copy the notice names, another user's file that took the name: the system lists
    // them from the working set.
    if (state.storedUnannounced) extension.signalWorkingSet();
}

}  // namespace

void ModifyItem::fail(State& state, std::exception_ptr error) {
    if (keptAsNewFile(state, error)) return;
    DriveLog::log(Level::error, [&] { return "modifyItem: 失敗 " + DriveLog::escapedForLog(FP::describe(error)); });
    if (state.has(FP::ItemFields::contents)) writeFailedUploadRow(state.identifier.rawValue(), state.node.name, std::nullopt, "update", error);
    state.completion(nullptr, FP::ItemFields::none, false, FileProviderExtension::fileProviderError(error, state.node.name));
}

void ModifyItem::failKeepingEdit(State& state, const std::exception_ptr& lost) {
    if (keptAsNewFile(state, lost)) return;
    // The short form: a file error's full text would name the paths.
    DriveLog::log(Level::error, [&] {
        return "modifyItem: 失敗（編集内容は手元に残す） " + DriveLog::escapedForLog(UploadReporter::shortErrorText(lost));
    });
    if (state.has(FP::ItemFields::contents)) writeFailedUploadRow(state.identifier.rawValue(), state.node.name, std::nullopt, "update", lost);
    state.completion(nullptr, FP::ItemFields::none, false, keptNowhereError(lost));
}

bool FileProviderExtension::pathExtensionChanged(std::string_view oldName, std::string_view newName) {
    return Platform::Unicode::lowercased(pathExtension(oldName)) != Platform::Unicode::lowercased(pathExtension(newName));
}

void FileProviderExtension::postRefusalNotice(const std::exception_ptr& error, const std::string& name) {
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        if (e.kind() == DriveAPIError::Case::folderDepthLimit) {
            folderDepthNotice(name, Platform::clock().now());
        } else if (e.kind() == DriveAPIError::Case::syncFailed) {
            limitOrPermissionNotice(e.status(), name);
        }
    } catch (...) {
    }
}

std::shared_ptr<FP::Progress> FileProviderExtension::modifyItem(FP::ItemPointer item, const FP::ItemVersion& baseVersion,
                                                                FP::ItemFields changedFields,
                                                                std::optional<std::filesystem::path> contents,
                                                                FP::ModifyItemOptions, const FP::Request& request,
                                                                FP::ItemChangeCompletion completion) {
    auto progress = FP::Progress::make(1);
    std::shared_ptr<DriveAPIClient> client = client_->client();
    if (!client) {
        completion(nullptr, FP::ItemFields::none, false, missingSessionError());
        return progress;
    }
    FP::ItemIdentifier identifier = item->itemIdentifier();
    std::optional<DriveNode> node;
    try {
        auto store = DriveSharedState::openMetadataStore();
        if (identifier.isItem()) node = store.node(identifier.rawValue());
    } catch (...) {
    }
    if (!node) {
        DriveLog::log(Level::info, "modifyItem: noSuchItem id=" + DriveLog::escapedForLog(identifier.rawValue()));
        completion(nullptr, FP::ItemFields::none, false, FP::makeError(FP::Error::Code::noSuchItem));
        return progress;
    }
    FP::ItemIdentifier parent = item->parentItemIdentifier();
    std::string newName = Platform::Unicode::nfc(item->filename());
    DriveLog::log(Level::debug, [&] {
        std::string line = "modifyItem: " + DriveLog::nameForLog(node->name) +
                           " fields=" + std::to_string(static_cast<std::uint32_t>(changedFields)) +
                           " contents=" + (contents ? "true" : "false") + " newName=" + DriveLog::nameForLog(newName);
        if (FP::contains(changedFields, FP::ItemFields::parentItemIdentifier)) {
            line += " parent=" + DriveLog::escapedForLog(node->parentNodeId.value_or("-")) + "→" +
                    DriveLog::escapedForLog(parent.rawValue());
        }
        return line;
    });

    if ((FP::contains(changedFields, FP::ItemFields::contents) || FP::contains(changedFields, FP::ItemFields::lastUsedDate)) &&
        !node->isContainer()) {
        DriveSharedState::markRecentlyUsed(node->nodeId, Platform::clock().now());
    }
    if (FP::contains(changedFields, FP::ItemFields::filename) && !Platform::Unicode::canonicallyEqual(newName, node->name) &&
        !isValidItemName(newName)) {
        DriveLog::log(Level::info, [&] { return "modifyItem: 使えない名前へのリネーム → 元の名前に戻す " + DriveLog::nameForLog(node->name); });
        DriveSharedState::queueNotification(invalidNameNoticeTitle, invalidNameMessage(newName, true));
        changedFields &= ~FP::ItemFields::filename;
    }
    if (FP::contains(changedFields, FP::ItemFields::parentItemIdentifier) && parent.isTrashContainer()) {
        DriveLog::log(Level::info, [&] { return "modifyItem: ゴミ箱への移動 → 削除として扱う " + DriveLog::nameForLog(node->name); });
        std::optional<std::set<std::string>> held;
        try {
            if (node->isContainer()) held = heldBelowNodeIds(request);
        } catch (...) {
            completion(nullptr, FP::ItemFields::none, false, FP::makeError(FP::Error::Code::cannotSynchronize));
            return progress;
        }
        if (!DriveSharedState::recordPendingDelete(*node, held)) {
            // Answered as gone, a deletion that was never recorded would never reach the service;
            // as for a deletion, the system keeps the item and tries again.
            completion(nullptr, FP::ItemFields::none, false, FP::makeError(FP::Error::Code::cannotSynchronize));
            return progress;
        }
        progress->setCompletedUnitCount(1);
        completion(nullptr, FP::ItemFields::none, false, FP::Error::nonExistentItem(identifier).pointer());
        return progress;
    }

    auto state = std::make_shared<ModifyItem::State>();
    state->identifier = identifier;
    state->parent = parent;
    state->newName = newName;
    state->fields = changedFields;
    state->contents = std::move(contents);
    state->baseVersion = baseVersion;
    state->replaced = request.replaced;
    state->item = item;
    state->client = client;
    state->progress = progress;
    // From here on every path answers through this, once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    state->completion = answeringOnce(completion, answered);
    state->initialParentId = node->parentNodeId;
    state->initialServerTimestamp = node->serverTimestamp;
    state->node = std::move(*node);
    try {
        tasks_->start(progress, [state, answered, this] { runTask(*state, *this, *answered); });
    } catch (...) {
        state->completion(nullptr, FP::ItemFields::none, false, fileProviderError(std::current_exception(), state->node.name));
    }
    return progress;
}
