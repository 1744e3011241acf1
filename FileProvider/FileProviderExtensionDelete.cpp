// Deleting items: never on the service from here. The node is recorded as a pending deletion and
// its subtree leaves the local store at once; the application sends the deletion a few seconds
// later, unless an atomic save takes it back first. A deletion that the host announces as the old half
// of a save through another name, within 20 seconds of the re-save mark, is ignored; the node stays,
// and the system, which drops the item on the answer, is told of the node again. A file the system
// deletes in an older version than the one stored here (another computer's, which the system had not
// listed yet) is not deleted either: it comes back, with the notice of an outdated deletion. Any other
// deletion is the user's own: it always stands, whatever was saved just before.
#include "FileProvider/DriveItem.h"
#include "FileProvider/FileProviderExtension.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStatePendingDeletes.h"
#include "Shared/DriveSharedStateStore.h"

#include <chrono>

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

}  // namespace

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
        completion(FP::makeError(FP::Error::Code::notAuthenticated));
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
        completion(nullptr);  // an item the store does not know counts as deleted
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
