#pragma once
// FileProviderExtension: the extension's principal object. The host makes one for the registered
// domain and makes every file provider request of it, on threads of its own choosing and several at a
// time. The object has no thread, queue or lock of its own; every request opens its own store
// connection and builds its own service client when it needs one, on the connections the object keeps.
#include "Platform/Clock.h"
#include "Platform/FileProvider/Extension.h"
#include "Platform/FileProvider/Manager.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

class BackgroundTasks;
namespace Platform::Http {
class Session;
}
class DriveAPIClient;
struct DriveNode;

namespace DriveSharedState {
class SharedAPIClient;
}

class FileProviderExtension final : public Platform::FileProvider::ReplicatedExtension,
                                    public Platform::FileProvider::Thumbnailing,
                                    public Platform::FileProvider::FolderDepthLimited {
public:
    // Selects the domain's account, installs the expiry hook (replacing any) and binds the contents
    // re-send and the working-set signal to the domain. The manager may be null: they then do nothing.
    FileProviderExtension(Platform::FileProvider::Domain domain, std::shared_ptr<Platform::FileProvider::Manager> manager);
    // Cancels the background work still running and waits for it.
    ~FileProviderExtension() override;
    // The factory the host is given.
    static Platform::FileProvider::ExtensionFactory factory();

    const Platform::FileProvider::Domain& domain() const { return domain_; }
    // Asks the system to fetch an item's contents again (after a change of file name extension).
    void requestContentsResend(const Platform::FileProvider::ItemIdentifier& identifier) const;
    // Asks the system for the working set's changes, for nodes this extension stored that no poll
    // will report (the store has them already): a conflict copy the system never asked for, a
    // folder's listing read again for a revert, a node whose deletion was ignored.
    void signalWorkingSet() const;

    // MARK: Requests of the framework
    void invalidate() override;
    std::shared_ptr<Platform::FileProvider::Progress> item(const Platform::FileProvider::ItemIdentifier& identifier,
                                                           const Platform::FileProvider::Request& request,
                                                           Platform::FileProvider::ItemCompletion completion) override;
    std::shared_ptr<Platform::FileProvider::Progress> fetchContents(
        const Platform::FileProvider::ItemIdentifier& identifier,
        const std::optional<Platform::FileProvider::ItemVersion>& requestedVersion,
        const Platform::FileProvider::Request& request, Platform::FileProvider::FetchContentsCompletion completion) override;
    std::shared_ptr<Platform::FileProvider::Progress> createItem(
        Platform::FileProvider::ItemPointer itemTemplate, Platform::FileProvider::ItemFields fields,
        std::optional<std::filesystem::path> contents, Platform::FileProvider::CreateItemOptions options,
        const Platform::FileProvider::Request& request, Platform::FileProvider::ItemChangeCompletion completion) override;
    std::shared_ptr<Platform::FileProvider::Progress> modifyItem(
        Platform::FileProvider::ItemPointer item, const Platform::FileProvider::ItemVersion& baseVersion,
        Platform::FileProvider::ItemFields changedFields, std::optional<std::filesystem::path> contents,
        Platform::FileProvider::ModifyItemOptions options, const Platform::FileProvider::Request& request,
        Platform::FileProvider::ItemChangeCompletion completion) override;
    std::shared_ptr<Platform::FileProvider::Progress> deleteItem(
        const Platform::FileProvider::ItemIdentifier& identifier, const Platform::FileProvider::ItemVersion& baseVersion,
        Platform::FileProvider::DeleteItemOptions options, const Platform::FileProvider::Request& request,
        Platform::FileProvider::ErrorCompletion completion) override;
    std::shared_ptr<Platform::FileProvider::Enumerator> enumerator(const Platform::FileProvider::ItemIdentifier& container,
                                                                   const Platform::FileProvider::Request& request) override;
    std::shared_ptr<Platform::FileProvider::Progress> fetchThumbnails(
        std::vector<Platform::FileProvider::ItemIdentifier> identifiers, Platform::FileProvider::ThumbnailSize requestedSize,
        PerThumbnail perThumbnail, Platform::FileProvider::ErrorCompletion completion) override;
    // The account's limit, as the sign-in gave it: the value this extension holds, never a keychain
    // read on the caller's thread (the host asks on every creation and move).
    std::optional<std::int64_t> maximumFolderDepth() override;

    // MARK: Contents and thumbnails
    // Executable names of the search indexers, whose fetches are refused: an indexer opening every
    // file would download the whole drive.
    static const std::set<std::string>& spotlightProcessNames();
    // A file of 1 to 20 MiB whose name extension is an image type's.
    static bool isThumbnailable(const DriveNode& node);
    // Caches the thumbnail of a downloaded image, unless the node is not eligible or its current
    // version is cached already. Never fails towards the caller; a failure leaves no file.
    static void cacheThumbnail(const std::filesystem::path& file, const DriveNode& node);
    // Fetches and other background work still running (for tests).
    std::size_t backgroundTaskCount() const;

    // MARK: Session expiry
    // The expiry hook: the re-login prompt when it is due (at most every 600 seconds, across processes).
    static void handleAuthExpired();
    // Asks the domain's manager to send the item's contents to the extension again; logs a refusal.
    static void resendContents(const Platform::FileProvider::ItemIdentifier& identifier,
                               const Platform::FileProvider::Domain& domain,
                               const std::shared_ptr<Platform::FileProvider::Manager>& manager);

    // MARK: Errors at the framework's boundary
    // A refused session as not authenticated (-1000); a device restriction as server unreachable
    // (-1004), recorded with its notice; any other error unchanged.
    static std::exception_ptr mapAuthAndDeviceErrors(std::exception_ptr error);
    // An operation's failure as the framework should see it, with the notices it calls for.
    static std::exception_ptr fileProviderError(std::exception_ptr error, const std::string& name);
    // A file could not be written for want of room on its disk or of quota there (ENOSPC, EDQUOT),
    // as the file calls or a download's file report it.
    static bool isOutOfSpace(const std::exception_ptr& error);
    // The service answered that the node, or the folder it was to go to, is not there (404): the
    // call can never succeed as it stands.
    static bool isGoneOnService(const std::exception_ptr& error);
    // The folder-depth notice, once per name within 2 seconds.
    static void folderDepthNotice(const std::string& name, Platform::TimePoint at);
    // The notice of a limit (status 3) or permission (status 2) refusal; nothing for other statuses.
    static void limitOrPermissionNotice(std::int64_t status, const std::string& name);
    static void resetNoticesForTesting();

    // MARK: Names
    static const std::set<std::string>& excludedFileNames();
    static const std::set<std::string>& excludedFileExtensions();
    // Scratch and system files that are never synced, and never announced.
    static bool isExcludedFromSync(std::string_view name, bool isFolder);

    // MARK: Modifying items (FileProviderExtensionModify.cpp, FileProviderExtensionMerge.cpp)
    // What a rename onto an existing file leaves: the node the item now stands for, and whether the
    // system must fetch its contents again (after a conflict). Defined in FileProviderMerge.h.
    struct MergeResult;
    // The lower-cased text after the last "." of each name differs ("notes" has none).
    static bool pathExtensionChanged(std::string_view oldName, std::string_view newName);
    // The notice of a refused rename or move: folder depth, or limit and permission refusals.
    static void postRefusalNotice(const std::exception_ptr& error, const std::string& name);
    // The decision line of a merge.
    static std::string mergeTargetLogMessage(const std::string& targetId, bool revived, bool withContents);
    // Uploads the contents that take the target's name (the given file, else the temporary node's
    // contents from the service) as a new version of the target, then deletes the temporary node on
    // the service and here. A target changed on the service, or `changedElsewhere` (the target is in
    // another version than the one the user saved over), gets a conflict copy instead.
    static MergeResult mergeIntoExistingNode(const DriveNode& itemNode, const DriveNode& target,
                                             const std::string& targetParentId,
                                             const std::optional<std::filesystem::path>& contents,
                                             DriveAPIClient& client, std::stop_token stop = {},
                                             bool changedElsewhere = false);
    // The host says the save replaced this node in another content version than the one stored here.
    // The stored node ids of what the host held below a folder it deletes, each only when the host
    // held it in the version stored; none when the host did not say.
    static std::optional<std::set<std::string>> heldBelowNodeIds(const Platform::FileProvider::Request& request);
    static bool savedOverAnotherVersion(const std::optional<Platform::FileProvider::Request::Replaced>& replaced,
                                        const DriveNode& target);
    // The host says the save replaced another node than this one, or that the name was free where
    // the user saved: this node is not what the user saved over.
    static bool savedOverAnotherNode(const std::optional<Platform::FileProvider::Request::Replaced>& replaced,
                                     const DriveNode& target);
    // The node's contents into `destination`, and the node as it stands: another computer may have
    // written it since it was stored here, and its listing on the service then says what it holds now.
    // A size other than that throws invalidResponse.
    static DriveNode downloadTemporaryNodeContents(const DriveNode& node, const std::filesystem::path& destination,
                                                   DriveAPIClient& client, std::stop_token stop = {});
    // The folder's newer version on the service when only this device's own child change made it
    // newer (stored on adoption); the node unchanged otherwise. Never fails.
    static DriveNode adoptOwnFolderVersion(const DriveNode& node, DriveAPIClient& client, std::stop_token stop = {});
    // The node as its parent's listing on the service has it, that listing stored; nothing when the
    // service no longer lists it there, or no longer has the parent (then `folderGone` says so); the
    // node itself without parent or listing. Never fails.
    static std::optional<DriveNode> refetchServerNode(const DriveNode& node, DriveAPIClient& client,
                                                      std::stop_token stop = {}, bool* folderGone = nullptr);

    // MARK: Upload size limit
    // Nothing when the file is within MaxUploadSizeMB (100 GiB when unset or below 1); otherwise logs,
    // queues the notice, writes the item's failed upload row and answers excluded from sync (-2010).
    static std::exception_ptr exceedsUploadLimit(const std::filesystem::path& file, const std::string& name,
                                                 const std::optional<std::string>& parentName,
                                                 const std::string& itemKey, const std::string& kind);

private:
    // The deletion of an item the store does not know: a new file whose creation went out without an
    // answer naming its node. What its earlier sendings made is looked up on the service and deleted.
    void deleteLeftByEarlierSendings(const Platform::FileProvider::ItemIdentifier& identifier,
                                     std::shared_ptr<Platform::FileProvider::Progress> progress,
                                     Platform::FileProvider::ErrorCompletion completion);

    Platform::FileProvider::Domain domain_;
    std::shared_ptr<BackgroundTasks> tasks_;
    // The client of every request, kept from one request to the next with its connections to the
    // service while the stored session is unchanged: a thousand small uploads neither open a thousand
    // connections nor read the session from the keychain a thousand times.
    std::shared_ptr<DriveSharedState::SharedAPIClient> client_;
    std::function<void(const Platform::FileProvider::ItemIdentifier&)> requestContentsResend_;
    std::function<void()> signalWorkingSet_;
    // The folder-depth limit as the session last gave it, read when the extension starts for the
    // signed-in account and again, on a background task, once the keychain stamp says the session
    // changed (a sign-in, a rotation, a sign-out). A keychain that answers slowly or not at all
    // delays only that read.
    struct HeldFolderDepth {
        std::mutex mutex;
        std::optional<std::int64_t> limit;
        bool read = false;
        std::string stamp;  // the keychain stamp the limit was read under
        bool reading = false;
    };
    std::shared_ptr<HeldFolderDepth> folderDepth_;
    // Starts a read of the limit unless one is under way (folderDepth_->mutex held).
    void readFolderDepth();
};

// MARK: Name rules

// The name may reach the service: not empty, valid UTF-8, at most 191 Unicode scalars, none of
// \ / : * ? " < > | nor a control character, not only spaces (U+0020, U+3000), no final "." or " ",
// and not a reserved device name (CON, PRN, AUX, NUL, COM1–9, LPT1–9, with any extension).
bool isValidItemName(std::string_view name);
// The body of the notice titled "名前に使用できない文字が含まれています".
std::string invalidNameMessage(std::string_view name, bool reverted);
// Every scalar is U+0020 or U+3000 (true for the empty text).
bool isAllSpaces(std::string_view text);
inline constexpr const char* invalidNameNoticeTitle = "名前に使用できない文字が含まれています";
