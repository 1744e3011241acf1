// Before a batch of remote changes overwrites a file that this machine saved within the hour, the
// local version is uploaded beside it under a conflict-copy name and the user is told where it went.
// The file provider system replaces the local file only after the batch is applied and its folder
// signalled, so the copy is taken while the file still holds this machine's version.
#include "VelmoraDrive/DriveController.h"

#include "Platform/Async/Async.h"
#include "Platform/Files.h"
#include "Platform/PlatformWords.h"
#include "Platform/SafePath.h"
#include "Shared/DriveAPIClient.h"
#include "Shared/DriveLog.h"
#include "Shared/DriveSharedStateApply.h"
#include "Shared/DriveSharedStateOwnChanges.h"
#include "Shared/DriveSharedStateStore.h"
#include "VelmoraDrive/DriveApplication.h"

#include <cctype>
#include <cstdio>

namespace FP = Platform::FileProvider;
namespace fs = std::filesystem;
using DriveLog::Level;
using DriveSharedState::AccountScope;
using Platform::Async::Completion;
using Platform::Async::fromCallback;
using Platform::Async::offload;
using Platform::Async::Task;

namespace {

const char* const copyFailureLead = "上書きされる自分の版の競合コピーに失敗: ";

// Where the user sees the item; nothing when the framework knows none.
Task<std::optional<fs::path>> userVisibleURL(std::shared_ptr<FP::DomainManager> manager, std::string nodeId) {
    std::optional<fs::path> url;
    try {
        url = co_await fromCallback<std::optional<fs::path>>([&](Completion<std::optional<fs::path>> done) {
            manager->getUserVisibleURL(FP::ItemIdentifier(nodeId),
                                       [done](std::optional<fs::path> path, std::exception_ptr error) {
                                           if (error) done.fail(error);
                                           else done(std::move(path));
                                       });
        });
    } catch (...) {
        url.reset();
    }
    co_return url;
}

std::string lowercased(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// What the upload of one copy gave.
struct Upload {
    std::string name;  // the copy's, once it went up
    std::optional<DriveNode> node;
    std::optional<std::string> failure;  // the description of what went wrong, for the log
};

// The temporary folder of one copy, removed on every path (errors ignored).
class KeepFolder {
public:
    KeepFolder()
        : path_(Platform::Files::privateTemporaryDirectory() / ("vmdrive-keep-" + Platform::newNotificationIdentifier())) {
        fs::create_directories(path_);
    }
    ~KeepFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    KeepFolder(const KeepFolder&) = delete;
    KeepFolder& operator=(const KeepFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

Task<std::set<std::string>> DriveController::preserveOverwrittenLocalVersions(
    const DriveChangeBatch& batch, std::shared_ptr<DriveAPIClient> client,
    std::optional<DriveSharedState::Account> account) {
    std::set<std::string> kept;
    const Platform::TimePoint callTime = now();
    std::vector<DriveNode> candidates = co_await offload([&] {
        AccountScope scope(account);
        return DriveSharedState::overwrittenOwnVersions(batch, callTime);
    });
    if (candidates.empty()) co_return kept;
    auto manager = domainManager(account);
    if (!manager) co_return kept;
    std::shared_ptr<LocalFiles> files = parts_.localFiles;

    for (const DriveNode& candidate : candidates) {
        if (!candidate.parentNodeId) continue;
        const std::string parentId = *candidate.parentNodeId;
        std::optional<DriveNode> parentNode = co_await offload([&]() -> std::optional<DriveNode> {
            AccountScope scope(account);
            try {
                return DriveSharedState::openMetadataStore().node(parentId);
            } catch (...) {
                return std::nullopt;
            }
        });
        if (!parentNode) continue;

        std::optional<fs::path> url = co_await userVisibleURL(manager, candidate.nodeId);
        if (!url) continue;

        // Only what is on this machine, and only the version it saved, is worth keeping.
        bool keep = co_await offload([&] {
            auto state = files->inspect(*url);
            if (!state || state->isDataless) return false;
            if (!candidate.hash) return true;
            try {
                char text[9];
                std::snprintf(text, sizeof text, "%08x", files->crc32(*url));
                return std::string(text) == lowercased(*candidate.hash);
            } catch (...) {
                return true;  // unreadable checksum: kept rather than lost
            }
        });
        if (!keep) continue;

        const std::string baseName = conflictCopyName(candidate.name, callTime);
        const DriveNode parent = *parentNode;
        Upload upload = co_await offload([&] {
            Upload result;
            std::optional<KeepFolder> folder;
            fs::path copy;
            try {
                folder.emplace();
                // The name comes from the service: joined safely, so it cannot leave the folder.
                copy = Platform::SafePath::join(folder->path(), baseName);
                files->copy(*url, copy);
            } catch (...) {
                result.failure = DriveApplication::failureText(std::current_exception());
                return result;
            }
            try {
                // A name another copy of the same second holds (this call's, or another
                // computer's) gives way to the next free one.
                auto uploaded = uploadUnderFreeCopyName(copy, parent, *client);
                result.name = std::move(uploaded.name);
                result.node = std::move(uploaded.node);
            } catch (...) {
                result.failure = DriveApplication::failureText(std::current_exception());
            }
            return result;
        });
        if (upload.failure) {
            DriveLog::log(Level::info, copyFailureLead + DriveLog::nameForLog(candidate.name) + " " +
                                           DriveLog::escapedForLog(*upload.failure));
            continue;
        }
        if (!upload.node) continue;

        const DriveNode copied = *upload.node;
        const std::string copyName = upload.name;
        co_await offload([&] {
            AccountScope scope(account);
            // Listed at once, without waiting for the next change feed.
            DriveSharedState::applyFolderListing({copied}, std::nullopt);
            // The names are shown whole; only the fixed wording takes this desktop's words.
            using Platform::PlatformWords::adapt;
            DriveSharedState::queueNotification(
                "他のユーザーがファイルを更新しました。",
                candidate.name + adapt("は、別のユーザーにより更新されました。この Mac で保存していた内容は、同じフォルダの「") +
                    copyName + "」に残しました。開いていた場合、書類は更新後の内容に切り替わることがあります。");
        });
        DriveLog::log(Level::info, "上書きされる自分の版を競合コピーに保存: " + DriveLog::nameForLog(candidate.name) + " → " +
                                       DriveLog::nameForLog(copyName));
        kept.insert(candidate.nodeId);
    }
    co_return kept;
}
