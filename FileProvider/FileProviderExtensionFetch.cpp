// Fetching a file's contents for the system: downloaded into a new temporary file, which the system
// takes over, with a thumbnail cached on the way for an image.
#include "FileProvider/BackgroundTasks.h"
#include "FileProvider/DriveItem.h"
#include "FileProvider/ExtensionAccount.h"
#include "FileProvider/ExtensionLogMessages.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/TemporaryItems.h"
#include "Platform/ByteCount.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateClientFactory.h"
#include "Shared/DriveSharedStateExtensionStore.h"
#include "Shared/DriveSharedStateStore.h"

namespace FP = Platform::FileProvider;

namespace {

struct FetchAnswer {
    std::optional<std::filesystem::path> file;
    FP::ItemPointer item;
    std::exception_ptr error;
};

// A node the service answers is not there: its folder is read again. Not listed there either, it
// is gone (deleted, or replaced by another computer's save); its folder's listing is stored, so what
// took its place shows too. Otherwise the failure stands as it was.
std::exception_ptr goneOrFailed(DriveAPIClient& client, const DriveNode& node, std::exception_ptr error,
                                const FileProviderExtension& extension, std::stop_token stop) {
    bool folderGone = false;
    if (!FileProviderExtension::isGoneOnService(error) ||
        FileProviderExtension::refetchServerNode(node, client, std::move(stop), &folderGone)) {
        return FileProviderExtension::fileProviderError(error, node.name);
    }
    DriveLog::log(DriveLog::Level::info, "fetchContents: サーバーに無い → 手元からも消す " + node.nodeId);
    // Its folder went with it (another computer deleted the folder): the folder leaves here too.
    if (folderGone && node.parentNodeId) DriveSharedState::removeNodeLocally(*node.parentNodeId);
    extension.signalWorkingSet();
    return FP::makeError(FP::Error::Code::noSuchItem);
}

// The contents do not fit where they are downloaded: the user hears which file and why, and the
// program that opened it "no space left" rather than an input/output error.
std::exception_ptr doesNotFit(const DriveNode& node) {
    DriveLog::logFetchOutOfSpace(node.name, node.size);
    const std::string size = node.size ? "（" + Platform::ByteCount::fileStyle(*node.size) + "）" : "";
    DriveSharedState::queueNotification("ディスクの空き容量が足りません。",
                                        node.name + size +
                                            "は、ディスクの空き容量が足りないためダウンロードできません。空き容量を増やしてから、もう一度開いてください。");
    return FP::Error::fileWriteOutOfSpaceError().pointer();
}

FetchAnswer download(DriveAPIClient& client, const DriveNode& node, FP::Progress& progress,
                     const FileProviderExtension& extension) {
    // The staging directory is made on first use, and that can fail too.
    std::optional<TemporaryItems::ScopedRemoval> removal;
    try {
        removal.emplace(TemporaryItems::newPath(TemporaryItems::fetchPrefix));
        TemporaryItems::ScopedRemoval& destination = *removal;
        client.download(node.nodeId, destination.path(), node.size, progress.stopToken());
        FileProviderExtension::cacheThumbnail(destination.path(), node);
        progress.setCompletedUnitCount(1);
        destination.release();  // the system's from now on
        return {destination.path(), std::make_shared<DriveItem>(node), nullptr};
    } catch (const DriveAPIError& error) {
        if (error.kind() != DriveAPIError::Case::contentUnavailable) {
            return {std::nullopt, nullptr, goneOrFailed(client, node, std::current_exception(), extension, progress.stopToken())};
        }
        DriveLog::logContentUnavailable(node.name);
        return {std::nullopt, nullptr, FP::Error::fileReadNoPermissionError(error.localizedDescription()).pointer()};
    } catch (...) {
        // Cancellation included: the session ends the transfer and the partial file goes with it.
        auto error = std::current_exception();
        if (FileProviderExtension::isOutOfSpace(error)) return {std::nullopt, nullptr, doesNotFit(node)};
        return {std::nullopt, nullptr, FileProviderExtension::fileProviderError(error, node.name)};
    }
}

}  // namespace

const std::set<std::string>& FileProviderExtension::spotlightProcessNames() {
    // The desktop's own indexers stand beside the names the system has always refused.
    static const std::set<std::string> names = {"mdworker",          "mdworker_shared",   "mds",
                                                "mds_stores",        "mdimport",          "tracker-miner-fs-3",
                                                "tracker-extract-3", "baloo_file",        "baloo_file_extractor"};
    return names;
}

std::shared_ptr<FP::Progress> FileProviderExtension::fetchContents(const FP::ItemIdentifier& identifier,
                                                                   const std::optional<FP::ItemVersion>&,
                                                                   const FP::Request& request,
                                                                   FP::FetchContentsCompletion completion) {
    auto progress = FP::Progress::make(1);
    std::optional<DriveNode> node;
    if (identifier.isItem()) {
        try {
            auto store = DriveSharedState::openMetadataStore();
            node = store.node(identifier.rawValue());
        } catch (...) {
            // A store that cannot be read looks like a missing row to the system.
        }
    }
    if (!node) {
        completion(std::nullopt, nullptr, FP::makeError(FP::Error::Code::noSuchItem));
        return progress;
    }
    std::shared_ptr<DriveAPIClient> client = client_->client();
    if (!client) {
        completion(std::nullopt, nullptr, missingSessionError());
        return progress;
    }

    std::string executable = request.requestingExecutable ? request.requestingExecutable->filename().string() : "";
    if (executable.empty()) executable = "-";
    DriveLog::logFetchContents(node->name, executable);
    if (spotlightProcessNames().count(executable) > 0) {
        completion(std::nullopt, nullptr, FP::Error::featureUnsupportedError().pointer());
        return progress;
    }

    // Every path answers, and answers once.
    auto answer = answeringOnce(std::move(completion), std::make_shared<std::atomic<bool>>(false));
    try {
        tasks_->start(progress, [client, node = *node, progress, answer, this] {
            try {
                auto fetched = download(*client, node, *progress, *this);
                answer(std::move(fetched.file), std::move(fetched.item), std::move(fetched.error));
            } catch (...) {
                answer(std::nullopt, nullptr, fileProviderError(std::current_exception(), node.name));
            }
        });
    } catch (...) {
        answer(std::nullopt, nullptr, fileProviderError(std::current_exception(), node->name));
    }
    return progress;
}
