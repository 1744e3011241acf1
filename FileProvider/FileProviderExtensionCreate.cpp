// Creating items: a new folder with one service call; a new file uploaded from a private snapshot with
// its upload row, bound to the node it replaces when it is an atomic save, to the stored node with
// the same contents when the system re-imports it, and saved as a conflict copy beside a same-name
// node the service already has.
#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ItemCreation.h"
#include "FileProvider/OwnUpload.h"
#include "FileProvider/TemporaryItems.h"
#include "FileProvider/UploadReporter.h"
#include "Platform/Clock.h"
#include "Platform/FileProvider/UniformType.h"
#include "Platform/Unicode.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveNodeService.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace FP = Platform::FileProvider;
namespace fs = std::filesystem;

namespace {

using DriveLog::Level;

// What the synchronous part found out, carried into the background task.
struct CreateRequest {
    bool isFolder = false;
    std::shared_ptr<DriveAPIClient> client;
    std::string name;  // composed (NFC)
    DriveNode parent;
    std::optional<DriveNode> candidate;  // a re-import's same-name stored file
    std::optional<fs::path> contents;
    FP::ItemPointer itemTemplate;
    std::shared_ptr<FP::Progress> progress;
    FP::ItemChangeCompletion completion;
    // The version the host held of the item a save over the name replaced, when it says so.
    std::optional<FP::Request::Replaced> replaced;
    // Asks the system for the working set's changes (nodes stored that no poll will report).
    std::function<void()> signalWorkingSet;

    std::string key() const { return itemTemplate->itemIdentifier().rawValue(); }
    const char* kind() const { return isFolder ? "createFolder" : "create"; }
    void answer(FP::ItemPointer item, std::exception_ptr error) const {
        completion(std::move(item), FP::ItemFields::none, false, std::move(error));
    }
};

std::string logName(const std::string& name) { return DriveLog::nameForLog(name); }

// Failures are logged in their short form: a file error's or a refusal's full text could carry
// names, paths or the service's answer, and the log files go to support.
std::string logError(const std::exception_ptr& error) {
    return DriveLog::escapedForLog(UploadReporter::shortErrorText(error));
}

void succeed(const CreateRequest& request, const DriveNode& node, const std::optional<std::string>& replacedNodeId = {}) {
    DriveLog::log(Level::debug, [&] { return "createItem: 完了 " + logName(node.name); });
    if (request.isFolder) {
        try {
            DriveSharedState::openMetadataStore().deleteUploadProgress(request.key());
        } catch (...) {
        }
    } else {
        rememberLocalTimes(node, request.itemTemplate, request.contents);
    }
    // A deletion of the replaced item that came in during a long upload, past the re-save window,
    // must not delete the node just saved.
    if (replacedNodeId) DriveSharedState::cancelPendingDelete(*replacedNodeId);
    DriveSharedState::applyFolderListing({node}, std::nullopt);
    DriveSharedState::recordOwnChildChange(node.nodeId, request.kind(),
                                           std::vector<std::optional<std::string>>{node.parentNodeId},
                                           node.serverTimestamp);
    request.progress->setCompletedUnitCount(1);
    request.answer(std::make_shared<DriveItem>(node), nullptr);
}

// A refusal for the limit of folder levels is told to the user as one, when the parent is deep enough.
std::exception_ptr reclassifyDepthRefusal(std::exception_ptr error, const DriveNode& parent, bool isFolder) {
    try {
        std::rethrow_exception(error);
    } catch (const DriveAPIError& e) {
        if (e.kind() != DriveAPIError::Case::syncFailed || e.status() != 3) return error;
        auto limit = DriveSharedState::maxFolderDepth();
        if (!limit) return error;
        std::int64_t components = 0;
        for (const auto& part : fs::path(parent.path())) {
            auto text = part.string();
            if (!text.empty() && text != "/") ++components;
        }
        // count ≥ limit + 2 (limit + 1 for a folder), written so that no sum can overflow.
        if (components - (isFolder ? 1 : 2) >= *limit) return std::make_exception_ptr(DriveAPIError::folderDepthLimit());
    } catch (...) {
    }
    return error;
}

void fail(const CreateRequest& request, std::exception_ptr error) {
    error = reclassifyDepthRefusal(std::move(error), request.parent, request.isFolder);
    DriveLog::log(Level::error, [&] { return "createItem: 失敗 " + logError(error); });
    writeFailedUploadRow(request.key(), request.name, request.parent.name, request.kind(), error);
    request.answer(nullptr, FileProviderExtension::fileProviderError(error, request.name));
}

void answerNoNode(const CreateRequest& request) {
    request.answer(nullptr, FP::makeError(FP::Error::Code::serverUnreachable));
}

// The folder whose deletion this device recorded and has not sent yet, when it is that node.
std::optional<DriveNode> pendingDeletionOf(const DriveNode& folder) {
    auto store = DriveSharedState::openMetadataStore();
    if (store.pendingDeleteIds().count(folder.nodeId) == 0) return std::nullopt;
    for (auto& pending : store.pendingDeletes(std::numeric_limits<double>::max())) {
        if (pending.nodeId == folder.nodeId) return std::move(pending);
    }
    return std::nullopt;
}

void createFolder(const CreateRequest& request) {
    std::optional<DriveNode> folder;
    const auto stop = request.progress->stopToken();
    try {
        folder = request.client->createFolder(request.name, request.parent, stop);
        // The service answers with the folder already there under that name. When that is a folder
        // the user deleted here (its deletion not sent yet), it is not the new one: its deletion goes
        // now, and the new folder is made empty. What another computer put in it meanwhile is not
        // the user's to delete: then the folder stays, comes back with the notice of a refused
        // deletion, and is the one the new folder names.
        if (auto deleted = pendingDeletionOf(*folder)) {
            DriveLog::log(Level::info, "createItem: 削除待ちの同名フォルダを先に削除 " + deleted->nodeId);
            DriveSharedState::commitPendingDeletion(*deleted, DriveNodeService::of(*request.client), stop);
            folder = request.client->createFolder(request.name, request.parent, stop);
            if (pendingDeletionOf(*folder)) {
                // Neither sent nor refused now: the creation is tried again later.
                answerNoNode(request);
                return;
            }
        }
    } catch (...) {
        fail(request, std::current_exception());
        return;
    }
    succeed(request, *folder);
}

void reimport(const CreateRequest& request) {
    const DriveNode& candidate = *request.candidate;
    if (contentsMatch(*request.contents, candidate)) {
        DriveLog::log(Level::info, "createItem: 再取り込み → 内容が一致する既存 " + candidate.nodeId + " に対応付け");
        rememberLocalTimes(candidate, request.itemTemplate, request.contents);
        request.progress->setCompletedUnitCount(1);
        request.answer(std::make_shared<DriveItem>(candidate), nullptr);
        return;
    }
    DriveLog::log(Level::info, "createItem: 再取り込み → 同名の既存 " + candidate.nodeId + " と内容が異なる");
    // The copy is an upload like any other: the size limit holds for it too.
    if (auto refusal = FileProviderExtension::exceedsUploadLimit(*request.contents, request.name, request.parent.name,
                                                                 request.key(), "create")) {
        request.answer(nullptr, refusal);
        return;
    }
    std::optional<DriveNode> copy;
    try {
        copy = createConflictCopy(*request.contents, request.name, request.parent, candidate, *request.client, request.key(),
                                  request.progress->stopToken());
    } catch (...) {
        fail(request, std::current_exception());
        return;
    }
    if (copy) {
        succeed(request, *copy);
    } else {
        answerNoNode(request);
    }
}

// An empty file standing for contents the system did not give.
fs::path makeEmptyFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot make an empty file");
    ::close(fd);
    return path;
}

void uploadFile(const CreateRequest& request) {
    std::optional<TemporaryItems::ScopedRemoval> empty;
    fs::path source;
    try {
        if (request.contents) {
            source = *request.contents;
        } else {
            // The private temporary directory is made on first use, and that can fail too.
            empty.emplace(TemporaryItems::newPath(TemporaryItems::emptyPrefix));
            source = makeEmptyFile(empty->path());
        }
    } catch (...) {
        fail(request, std::current_exception());
        return;
    }
    if (auto refusal = FileProviderExtension::exceedsUploadLimit(source, request.name, request.parent.name,
                                                                 request.key(), "create")) {
        request.answer(nullptr, refusal);
        return;
    }

    // The upload reads only the snapshot, and a new node takes the snapshot's file name.
    std::optional<TemporaryItems::Folder> snapshotFolder;
    fs::path snapshot;
    try {
        snapshotFolder.emplace(TemporaryItems::uploadPrefix);
        snapshot = snapshotFolder->file(request.name);
        fs::copy_file(source, snapshot);
    } catch (...) {
        snapshotFolder.reset();
        fail(request, std::current_exception());
        return;
    }

    std::optional<OwnUpload> own;
    try {
        own.emplace(request.key(), request.parent);
    } catch (...) {
        snapshotFolder.reset();
        fail(request, std::current_exception());
        return;
    }

    AtomicSaveTarget target = findAtomicSaveTarget(request.name, request.parent.nodeId);
    // A stored node that an earlier sending of this very file made (its answer came late or never)
    // is this computer's own, whatever the system knew of it.
    const bool ownTarget = target.node && own->made(*target.node);
    // The user saved over the version the host held; another one here came from elsewhere and is not
    // sent over: the service would take it, holding the upload to the version stored here. A stored
    // node the user did not save over (the name was free where the user saved, or held another node
    // there) is another computer's, and is kept as it is too.
    const bool notSavedOver = !ownTarget && target.node && !target.takenFromPendingDelete &&
                              FileProviderExtension::savedOverAnotherNode(request.replaced, *target.node);
    if (notSavedOver) {
        DriveLog::log(Level::info, "createItem: 同名既存はこの端末が上書きしたものではない → 上書きしない " + target.node->nodeId);
    }
    const bool changedElsewhere =
        notSavedOver ||
        (!ownTarget && target.node && FileProviderExtension::savedOverAnotherVersion(request.replaced, *target.node));
    // Marked as soon as it is chosen: the deletion of the replaced item may arrive while the upload
    // still runs, and must find the mark then. A save that does not land on the node takes the mark
    // back, so that a deletion after it stands.
    if (target.node && !changedElsewhere) DriveSharedState::markResaved(target.node->nodeId);
    // A save through a temporary name changes that file here as a write in place does: when another
    // computer's version replaces it later, the version saved here is kept beside it.
    if (target.node && !changedElsewhere) DriveSharedState::markRecentlyUsed(target.node->nodeId, Platform::clock().now());
    auto unmark = [&] {
        if (target.node && !changedElsewhere) DriveSharedState::forgetResaved(target.node->nodeId);
    };

    auto reporter =
        UploadReporter::forFile(request.key(), request.name, request.parent.name, "create", snapshot);
    reporter.start();
    if (target.node && !changedElsewhere) {
        DriveLog::log(Level::info, "createItem: アトミック保存の上書きとして identity 維持 " + target.node->nodeId);
    }
    const auto stop = request.progress->stopToken();
    std::optional<DriveNode> node;
    try {
        if (changedElsewhere) throw DriveAPIError::conflict(target.node);
        node = own->send(*request.client, snapshot, request.parent, target.node,
                         [&](double fraction) { reporter.report(fraction); }, stop);
    } catch (...) {
        auto error = std::current_exception();
        unmark();
        std::optional<DriveNode> serverNode;
        bool nameTaken = false;
        try {
            std::rethrow_exception(error);
        } catch (const DriveAPIError& e) {
            if (e.kind() == DriveAPIError::Case::conflict && !(e.serverNode() && e.serverNode()->isContainer())) {
                nameTaken = true;
                serverNode = e.serverNode();
            }
        } catch (...) {
        }
        // The replaced node must not be lost locally: its deletion stands as it was.
        if (target.node && target.takenFromPendingDelete) DriveSharedState::recordPendingDelete(*target.node);
        // A save over a node another user changed meanwhile is refused as a conflict: failing it
        // would leave the contents unsent for good (the system holds a name collision until the
        // item changes), so they are kept beside that node, as for a name taken on the service.
        if (!nameTaken) {
            snapshotFolder.reset();
            fail(request, error);
            return;
        }
        if (target.node && !serverNode) serverNode = target.node;
        std::optional<DriveNode> copy;
        try {
            copy = createConflictCopy(source, request.name, request.parent, serverNode, *request.client, request.key(), stop);
        } catch (...) {
            snapshotFolder.reset();
            fail(request, std::current_exception());
            return;
        }
        reporter.finish();
        snapshotFolder.reset();
        if (!copy) {
            answerNoNode(request);
            return;
        }
        // The name is the other node's, which this computer may not have listed yet: it shows here at
        // once, beside the copy, and a save over the name goes onto it, not to a name held by nothing.
        const bool storedOther = serverNode && !serverNode->isContainer() &&
                                 DriveSharedState::applyFolderListing({*serverNode}, std::nullopt);
        succeed(request, *copy);
        // Forgotten only once the answer is given: a process ended in between still knows its own.
        own->finish();
        if (storedOther) request.signalWorkingSet();
        return;
    }
    reporter.finish();
    snapshotFolder.reset();
    if (!node) {
        unmark();
        answerNoNode(request);
        return;
    }
    succeed(request, *node, target.node ? std::optional<std::string>(target.node->nodeId) : std::nullopt);
    own->finish();
}

void createItemTask(const CreateRequest& request, const std::atomic<bool>& answered) {
    try {
        if (request.isFolder) {
            createFolder(request);
        } else if (request.candidate) {
            reimport(request);
        } else {
            uploadFile(request);
        }
    } catch (...) {
        // Whatever threw unforeseen, the system must hear of the request, once.
        if (!answered.load()) fail(request, std::current_exception());
    }
}

}  // namespace

std::shared_ptr<FP::Progress> FileProviderExtension::createItem(FP::ItemPointer itemTemplate, FP::ItemFields fields,
                                                                std::optional<fs::path> contents,
                                                                FP::CreateItemOptions options, const FP::Request& hostRequest,
                                                                FP::ItemChangeCompletion completion) {
    auto progress = FP::Progress::make(1);
    auto refuse = [&](std::exception_ptr error) { completion(nullptr, FP::ItemFields::none, false, std::move(error)); };

    std::shared_ptr<DriveAPIClient> client = client_->client();
    if (!client) {
        refuse(missingSessionError());
        return progress;
    }
    // The root's children are the service's top-level areas: nothing is made there.
    const FP::ItemIdentifier parentIdentifier = itemTemplate->parentItemIdentifier();
    if (parentIdentifier.isRootContainer() || !parentIdentifier.isItem()) {
        refuse(FP::Error::featureUnsupportedError().pointer());
        return progress;
    }
    std::optional<DriveNode> parent;
    try {
        parent = DriveSharedState::openMetadataStore().node(parentIdentifier.rawValue());
    } catch (...) {
    }
    if (!parent) {
        refuse(FP::Error::featureUnsupportedError().pointer());
        return progress;
    }

    const std::string name = Platform::Unicode::nfc(itemTemplate->filename());
    const auto type = itemTemplate->contentType();
    const bool isFolder = type && *type == FP::UniformType::folder();
    DriveLog::log(Level::debug, [&] {
        return "createItem: " + DriveLog::nameForLog(name) + " folder=" + (isFolder ? "true" : "false") +
               " fields=" + std::to_string(static_cast<std::uint64_t>(fields)) +
               " contents=" + (contents ? "true" : "false");
    });
    if (isExcludedFromSync(name, isFolder)) {
        DriveLog::log(Level::debug, [&] { return "createItem: 同期対象外（一時ファイル等）" + DriveLog::nameForLog(name); });
        refuse(FP::makeError(FP::Error::Code::excludedFromSync));
        return progress;
    }
    if (!isValidItemName(name)) {
        DriveLog::log(Level::info, [&] { return "createItem: 使えない名前のため同期対象外 " + DriveLog::nameForLog(name); });
        DriveSharedState::queueNotification(invalidNameNoticeTitle, invalidNameMessage(name, false));
        refuse(FP::makeError(FP::Error::Code::excludedFromSync));
        return progress;
    }

    std::optional<DriveNode> candidate;
    if (FP::contains(options, FP::CreateItemOptions::mayAlreadyExist) && !isFolder) {
        auto named = DriveSharedState::childNamed(name, parent->nodeId);
        if (named && !named->isContainer() && named->serverTimestamp) candidate = std::move(named);
        if (!contents) {
            DriveLog::log(Level::info, [&] {
                return "createItem: 再取り込み（本体なし）" + DriveLog::nameForLog(name) + " → " +
                       (candidate ? "既存 " + candidate->nodeId + " に対応付け" : std::string("一致なし"));
            });
            completion(candidate ? std::make_shared<DriveItem>(*candidate) : nullptr, FP::ItemFields::none, false, nullptr);
            return progress;
        }
    }

    // From here on every path answers through this, once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = answeringOnce(std::move(completion), answered);
    CreateRequest request{isFolder, client,   name,         std::move(*parent), std::move(candidate),
                          contents, itemTemplate, progress, answer,     hostRequest.replaced,
                          [this] { signalWorkingSet(); }};
    try {
        tasks_->start(progress, [request = std::move(request), answered] { createItemTask(request, *answered); });
    } catch (...) {
        answer(nullptr, FP::ItemFields::none, false, fileProviderError(std::current_exception(), name));
    }
    return progress;
}
