// Deleting items: never on the service from here. The node is recorded as a pending deletion and
// its subtree leaves the local store at once; the application sends the deletion a few seconds
// later, unless an atomic save takes it back first. A deletion that the host announces as the old half
// of a save through another name, within 20 seconds of the re-save mark, is ignored; the node stays,
// and the system, which drops the item on the answer, is told of the node again. A file the system
// deletes in an older version than the one stored here (another computer's, which the system had not
// listed yet) is not deleted either: it comes back, with the notice of an outdated deletion. Any other
// deletion is the user's own: it always stands, whatever was saved just before. That holds for a new
// file whose creation went out and never had its answer, too: the node its sendings made (known by the
// identity they carried) is looked up on the service and recorded for deletion in the same way, unless
// it no longer holds bytes they sent (another computer wrote it since); and while the service cannot
// be asked the deletion waits instead of counting as done.
#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/OwnUpload.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "Shared/DriveSharedStateStore.h"

#include <atomic>
#include <chrono>
#include <vector>

namespace FP = Platform::FileProvider;

namespace {

// A store that cannot be read or written now: the system tries the deletion again later.
std::exception_ptr tryAgainLater() { return FP::makeError(FP::Error::Code::cannotSynchronize); }

// The system deleted a file in an older version than the one stored here, which came from elsewhere
// after the user last saw the file (the application's poll stored it, the system had not listed it).
bool deletedInAnOlderVersion(const FP::ItemVersion& base, const DriveNode& node) {
    if (node.isContainer()) return false;  // a folder's subtree is checked when its deletion is sent
    if (base.contentVersion.empty() || base.contentVersion == FP::ItemVersion::beforeFirstSyncComponent()) return false;
    return base.contentVersion != DriveItem::contentVersionData(node);
}

// The failure the system is answered with when the deletion cannot be made now: tried again later,
// unless the session or the device must be dealt with first.
std::exception_ptr notNow(const std::exception_ptr& error) {
    auto mapped = FileProviderExtension::mapAuthAndDeviceErrors(error);
    return mapped != error ? mapped : tryAgainLater();
}

}  // namespace

void FileProviderExtension::deleteLeftByEarlierSendings(const FP::ItemIdentifier& identifier,
                                                        std::shared_ptr<FP::Progress> progress,
                                                        FP::ErrorCompletion completion) {
    // The new file's own upload, and the conflict copy its creation made beside a name taken.
    std::vector<OwnUpload> sendings;
    try {
        for (const auto& key : {identifier.rawValue(), OwnUpload::copyKey(identifier.rawValue())}) {
            if (auto own = OwnUpload::saved(key)) sendings.push_back(std::move(*own));
        }
    } catch (...) {
        completion(tryAgainLater());
        return;
    }
    if (sendings.empty()) {
        completion(nullptr);  // nothing of it ever went out
        return;
    }
    std::shared_ptr<DriveAPIClient> client = client_->client();
    if (!client) {
        completion(missingSessionError());
        return;
    }
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = answeringOnce(std::move(completion), answered);
    auto work = [this, client, progress, answer, sendings = std::move(sendings)] {
        bool storedChanged = false;
        try {
            for (const auto& own : sendings) {
                // The service is asked, not the store: only the node as the service holds it now says
                // whether it is still what the sending made.
                auto left = own.leftOnService(*client, progress->stopToken());
                if (left && left->unchanged) {
                    DriveLog::log(DriveLog::Level::info, "deleteItem: 応答のなかった送信が作ったノードを削除 " + left->node.nodeId);
                    // Sent by the application as any deletion, held to the version found here.
                    if (!DriveSharedState::recordPendingDelete(left->node)) {
                        answer(tryAgainLater());
                        return;
                    }
                    storedChanged = true;
                } else if (left) {
                    // Written by somebody else since: as a deletion of an older version, it stays and
                    // shows here, with the notice.
                    DriveLog::log(DriveLog::Level::info,
                                  "deleteItem: 応答のなかった送信が作ったノードは更新済みのため削除せず " + left->node.nodeId);
                    if (auto notice = DriveSharedState::deleteRefusalNotice(1, left->node, 0, false)) {
                        DriveSharedState::queueNotification(notice->title, notice->body);
                    }
                    storedChanged = DriveSharedState::journalNodeAgain(left->node) || storedChanged;
                }
                own.finish();
            }
        } catch (...) {
            // Not known now: the deletion waits and is tried again, never dropped.
            DriveLog::log(DriveLog::Level::info, "deleteItem: 応答のなかった送信の結果を確かめられず → 後で再試行");
            answer(notNow(std::current_exception()));
            if (storedChanged) signalWorkingSet();
            return;
        }
        progress->setCompletedUnitCount(1);
        answer(nullptr);
        // The node may be stored and shown already (the application's poll listed it).
        if (storedChanged) signalWorkingSet();
    };
    try {
        tasks_->start(progress, [work = std::move(work), answer, answered] {
            try {
                work();
            } catch (...) {
                if (!answered->load()) answer(tryAgainLater());
            }
        });
    } catch (...) {
        answer(tryAgainLater());
    }
}

std::optional<std::set<std::string>> FileProviderExtension::heldBelowNodeIds(const FP::Request& request) {
    if (!request.heldBelow) return std::nullopt;
    std::set<std::string> ids;
    auto store = DriveSharedState::openMetadataStore();
    for (const auto& held : *request.heldBelow) {
        if (!held.identifier.isItem()) continue;
        auto node = store.node(held.identifier.rawValue());
        // Another version stored than the one held: changed elsewhere after the user last saw it.
        if (node && (node->isContainer() || held.version.contentVersion == DriveItem::contentVersionData(*node))) {
            ids.insert(node->nodeId);
        }
    }
    return ids;
}

std::shared_ptr<FP::Progress> FileProviderExtension::deleteItem(const FP::ItemIdentifier& identifier,
                                                                const FP::ItemVersion& baseVersion, FP::DeleteItemOptions options,
                                                                const FP::Request& request, FP::ErrorCompletion completion) {
    auto progress = FP::Progress::make(1);
    if (!DriveSharedState::makeAPIClient()) {
        completion(missingSessionError());
        return progress;
    }
    if (!identifier.isItem()) {
        completion(nullptr);
        return progress;
    }
    std::optional<DriveNode> node;
    try {
        node = DriveSharedState::openMetadataStore().node(identifier.rawValue());
    } catch (...) {
        // Not knowing whether the node is stored is not "not stored": answering success here would
        // drop the user's deletion for good.
        completion(tryAgainLater());
        return progress;
    }
    if (!node) {
        // An item the store does not know counts as deleted, once nothing an earlier sending of it
        // made is left on the service.
        deleteLeftByEarlierSendings(identifier, progress, std::move(completion));
        return progress;
    }
    DriveLog::log(DriveLog::Level::debug, [&] { return "deleteItem: " + DriveLog::nameForLog(node->name); });

    const auto since = Platform::clock().now() - std::chrono::duration_cast<Platform::Duration>(
                                                     std::chrono::duration<double>(DriveSharedState::resaveWindowSeconds));
    // The mark is used up either way: a later deletion of the same node is the user's.
    const bool resaved = DriveSharedState::consumeResaved(node->nodeId, since);
    if (resaved && FP::contains(options, FP::DeleteItemOptions::replacedByRename)) {
        DriveLog::log(DriveLog::Level::info,
                      [&] { return "deleteItem: アトミック保存の旧削除として無視 " + DriveLog::nameForLog(node->name); });
        completion(nullptr);
        // Answered as done, the item leaves the system's view while its node stays stored and on the
        // service: a journal row lists it again at the working set's next enumeration, asked for now.
        if (DriveSharedState::journalNodeAgain(*node)) signalWorkingSet();
        return progress;
    }
    if (deletedInAnOlderVersion(baseVersion, *node)) {
        // Sent, the deletion would take the newer version with it: the service holds a deletion to
        // the version stored here. As when the service refuses an outdated deletion, the file stays
        // and comes back here, with the notice.
        DriveLog::log(DriveLog::Level::info,
                      [&] { return "deleteItem: 手元より古い版の削除のため削除せず復活 " + DriveLog::nameForLog(node->name); });
        if (auto notice = DriveSharedState::deleteRefusalNotice(1, *node, 0, false)) {
            DriveSharedState::queueNotification(notice->title, notice->body);
        }
        completion(nullptr);
        if (DriveSharedState::journalNodeAgain(*node)) signalWorkingSet();
        return progress;
    }
    std::optional<std::set<std::string>> held;
    try {
        if (node->isContainer()) held = heldBelowNodeIds(request);
    } catch (...) {
        completion(tryAgainLater());
        return progress;
    }
    if (!DriveSharedState::recordPendingDelete(*node, held)) {
        // Nothing was recorded or removed: the deletion is still to be made.
        completion(tryAgainLater());
        return progress;
    }
    progress->setCompletedUnitCount(1);
    completion(nullptr);
    return progress;
}
