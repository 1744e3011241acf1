#pragma once
// DriveAPIClient: the one object through which the programs talk to the service with a signed-in
// user's credentials. It frames every request the same way, renews the access token once when the
// service answers 401 (one refresh shared by every call that needs it, also across threads) and
// sends the request again, turns refusals into DriveAPIError and decodes the replies.
//
// Every operation blocks its caller and takes a std::stop_token; no lock is held while a request is
// on the network, so several calls of one client may be in flight at once. The static members carry
// what every part of the system needs without a signed-in client: the base URL, the User-Agent, the
// shared session, the health check, the refresh request, the drive id and the sign-in endpoints.
#include "Platform/Clock.h"
#include "Platform/Http.h"
#include "Shared/DriveAPIError.h"
#include "Shared/DriveNode.h"
#include "Shared/DriveSignInOutcomes.h"
#include "Shared/DriveSignInRecords.h"
#include "Shared/ModifyNodePayload.h"
#include "Shared/NodeListingResponses.h"
#include "Shared/ProtectNodeResponse.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// The result of every token refresh.
struct TokenPair {
    std::string accessToken;
    std::string refreshToken;
    bool operator==(const TokenPair&) const = default;
};

// The version texts of the running executable, computed once per process.
namespace AppVersion {
// CFBundleShortVersionString of the bundle, when it is a non-empty text; else "0.0.0".
std::string shortVersion();
// CFBundleVersion of the bundle, when it is a text (empty included); else "0".
std::string build();
}  // namespace AppVersion

class DriveAPIClient {
public:
    using TokensUpdated = std::function<void(const std::string& accessToken, const std::string& refreshToken)>;
    // Spends a refresh token and answers the new pair; valid only during the coordinator's call.
    using RefreshOperation = std::function<TokenPair(const std::string& refreshToken)>;
    // Given the access token the client held when its refresh began and the refresh operation,
    // answers the pair to use from now on (it may adopt a pair renewed elsewhere).
    using RotationCoordinator = std::function<TokenPair(const std::string& expiredAccessToken, const RefreshOperation& refresh)>;
    // Answers exactly one node per node given, in the same order.
    using NodePlacement = std::function<std::vector<DriveNode>(std::vector<DriveNode> nodes)>;
    // Builds one request from the client's current fields; called again for the resend after a refresh.
    using RequestBuilder = std::function<Platform::Http::Request()>;
    using QueryItems = std::vector<std::pair<std::string, std::string>>;

    // The client API key, the session's tokens, the device token (absent: none), the callback told
    // each pair this client renews itself, the rotation coordinator (absent: refresh directly), the
    // session that carries every request and the node placement (absent: nodes unchanged). No
    // refresh is in flight at first. onTokensUpdated runs with the new pair stored and the client's
    // state locked, so it must not call back into the client.
    DriveAPIClient(std::string apiToken, std::string accessToken, std::string refreshToken,
                   std::optional<std::string> deviceToken, TokensUpdated onTokensUpdated,
                   std::optional<RotationCoordinator> rotationCoordinator,
                   std::shared_ptr<Platform::Http::Session> session, std::optional<NodePlacement> nodePlacement);
    // Waits for a refresh this client started: it runs to its end so a spent refresh token's
    // successor is not lost.
    ~DriveAPIClient();
    DriveAPIClient(const DriveAPIClient&) = delete;
    DriveAPIClient& operator=(const DriveAPIClient&) = delete;

    // ---- Fields ----
    const std::string& apiToken() const { return apiToken_; }
    std::string accessToken() const;
    std::string refreshToken() const;
    const std::optional<std::string>& deviceToken() const { return deviceToken_; }
    const std::shared_ptr<Platform::Http::Session>& session() const { return session_; }
    const std::optional<NodePlacement>& nodePlacement() const { return nodePlacement_; }
    bool hasInflightRefresh() const;
    // Callers now waiting for the refresh in flight (its starter included); for diagnostics.
    std::size_t refreshWaiterCount() const;

    // ---- Operations ----
    // Renews the tokens: joins the refresh in flight or starts one. The refresh itself is not
    // cancelled with the caller; a cancelled caller stops waiting (TransportError cancelled) and
    // the tokens are still stored when the refresh ends.
    void refreshTokens(std::stop_token stop = {});
    // Tells the service the session ends. Never fails; changes no field.
    void logout(std::stop_token stop = {});

    // ---- Request framing (the client's operations build every request with these) ----
    // A path below the base URL from fixed segments ("nodes/commit") and outside values, each value
    // percent-encoded as one segment, so an id can never add or climb a segment.
    static std::string path(std::string_view fixed, std::initializer_list<std::string_view> values = {});
    Platform::Http::Request makeGetRequest(std::string_view path, const QueryItems& queryItems = {}) const;
    Platform::Http::Request makeIndexRequest(const QueryItems& queryItems) const;
    Platform::Http::Request makeSyncChangesRequest(const QueryItems& queryItems) const;
    // POST with a JSON body and "Content-Type: application/json".
    Platform::Http::Request makeJSONPostRequest(std::string_view path, std::string jsonBody) const;
    // POST without a body (or with the body the caller adds).
    Platform::Http::Request makePostRequest(std::string_view path) const;
    // POST without a body to `prefix` + the id as one encoded segment ("nodes/commit", uploadId).
    Platform::Http::Request makePostRequest(std::string_view prefix, std::string_view id) const;
    // POST to "nodes/file/<uploadId>" with "Content-Type: multipart/form-data; boundary=<boundary>";
    // the caller adds the body (the chunk body file).
    Platform::Http::Request makeChunkUploadRequest(std::string_view uploadId, const std::string& boundary) const;
    // The clock the requests built here measure their idle limit on (nullptr: the monotonic clock).
    static void setRequestIdleClock(std::shared_ptr<Platform::Clock> clock);

    // ---- The send rule ----
    // Sends the request that `build` makes through the client's session. A 401 renews the tokens
    // once (a failed renewal is the call's failure and nothing is resent) and sends a request built
    // anew; a second 401 is not renewed. Transport failures pass unchanged. No validation: for
    // operations that treat some statuses in their own way.
    Platform::Http::Response perform(const RequestBuilder& build, std::stop_token stop = {});
    // perform, then validate.
    Platform::Http::Response send(const RequestBuilder& build, std::stop_token stop = {});
    // send, then decode the body as `Reply` (Reply::decode); a decoding failure passes unchanged.
    template <typename Reply>
    Reply send(const RequestBuilder& build, std::stop_token stop = {}) {
        auto response = send(build, std::move(stop));
        return Reply::decode(response.body);
    }
    // 2xx passes; 403 with a device code is deviceRestricted; any other status is http(status, body).
    static void validate(const Platform::Http::Response& response);
    // The nodes through the placement hook (unchanged without one). One reply is placed at a time.
    std::vector<DriveNode> placedNodes(std::vector<DriveNode> nodes) const;
    // One node through the placement hook; nothing stays nothing and the hook is not called.
    std::optional<DriveNode> placed(std::optional<DriveNode> node) const;
    // targetNode and conflictNode, each when present, through placed(); nothing else changes.
    NodeModifyResponse placedResponse(NodeModifyResponse response) const;

    // ---- Node listings (every node returned has passed the placement hook) ----
    struct IndexListing {
        std::vector<DriveNode> nodes;
        std::optional<bool> exceedsLimit;  // only true means the service cut the listing short
    };
    struct UpdatedListing {
        std::vector<std::string> nodeIds;
        std::optional<bool> exceedsLimit;
    };
    // One listing request: below `id` (absent: the drive's root), `depth` levels (absent: all). An
    // answer that does not fit what was asked for (DriveListingCheck) throws DriveListingCheck::Refused.
    IndexListing fetchIndex(const std::optional<std::string>& id, std::optional<std::int64_t> depth,
                            std::stop_token stop = {});
    // The same with the node of the folder asked for, when the caller has it: a base folder's children
    // are known by its name (also before it is stored), and nothing is guessed of a folder's shape.
    IndexListing fetchIndex(const std::optional<std::string>& id, std::optional<std::int64_t> depth,
                            const DriveNode* folder, std::stop_token stop);
    // Everything below a container: one request when the service can list it whole, else level by
    // level, one request per container, strictly one after another. A level that lists a container
    // already descended into (a cycle), or a folder deeper below `id` than the service lets folders
    // lie (folderDepthLimit()), throws DecodingError.
    std::vector<DriveNode> fetchSubtree(const std::string& id, std::stop_token stop = {});
    // The deepest a folder may lie below a base, as the service reported it at sign-in (values
    // below 1 and none: fallbackFolderDepthLimit). It bounds the level-by-level descent.
    static constexpr std::int64_t fallbackFolderDepthLimit = 100;
    void setFolderDepthLimit(std::optional<std::int64_t> limit);
    std::int64_t folderDepthLimit() const { return folderDepthLimit_; }
    // The whole drive: the top level, then one concurrent sub-listing per top-level node (of any
    // type), appended as each finishes. The first failure cancels the others, waits until every
    // sub-listing has ended and is then thrown; nothing partial is returned.
    std::vector<DriveNode> fetchFullTree(std::stop_token stop = {});
    // The ids changed since a time; one request, no paging (exceedsLimit is passed on).
    UpdatedListing fetchUpdated(Platform::TimePoint since, std::stop_token stop = {});
    SyncChangesResponse fetchSyncChanges(const std::optional<std::string>& cursor, std::int64_t limit,
                                         std::stop_token stop = {});

    // ---- Node deletion ----
    // Removes one node on the service ("delete" itself is a C++ keyword). Returns when the service
    // accepted it or gave no readable verdict; throws deletionProtected (status 1 without a conflict
    // node), syncFailed(status) for any other refusal, or the request's own failure.
    void deleteNode(const DriveNode& node, std::stop_token stop = {});

    // ---- Protection of a file ----
    // Ask the service to protect the file against other users' edits, or to lift its protection.
    // The node is sent as it encodes itself, with the parent the service knows (the former parent
    // of a placed node) and without promotedFromParentNodeId; the node that comes back is placed.
    // Any status is returned: the caller decides what it means. Neither looks at the node itself.
    ProtectNodeResponse protectNode(const DriveNode& node, std::stop_token stop = {});
    ProtectNodeResponse unprotectNode(const DriveNode& node, std::stop_token stop = {});

    // ---- Chunked upload ----
    struct ChunkPlan {
        std::int64_t fileSize = 0;
        std::int64_t chunkSize = 0;   // 10 MiB, more for files that would need over 10,000 chunks
        std::int64_t chunkTotal = 0;  // at least 1
    };
    static ChunkPlan chunkPlan(std::int64_t fileSize);
    // What an upload's announcement carries that the service keeps on the node it makes or changes:
    // the id of a new file's node, and the instant given as its times and drive time stamp. An upload
    // sent again with the same identity is known for the same one by the node it left; without one,
    // each upload takes a new id and the present instant.
    struct UploadIdentity {
        std::string nodeId;
        Platform::TimePoint at;
    };
    // Sends the file as the contents of a new file in `parent`, or of `existing`: announce, chunks
    // 1…n one after another, commit. Any failure once the service gave an upload id, the caller's
    // stop included, sends the cancel and is then thrown. Nothing only when the service reports no node.
    std::optional<DriveNode> upload(const std::filesystem::path& file, const DriveNode& parent,
                                    const std::optional<DriveNode>& existing, std::stop_token stop = {},
                                    const std::optional<UploadIdentity>& identity = std::nullopt);
    // Told the share of the chunks the service has taken (index / total) after each chunk, in order,
    // from the uploading thread; never for an empty file or an announcement without upload id.
    using ProgressReport = std::function<void(double fraction)>;
    // upload, reporting after every chunk the service accepted. The extension's uploads of the
    // user's files go through this, with an UploadReporter behind `report`.
    std::optional<DriveNode> uploadWithProgress(const std::filesystem::path& file, const DriveNode& parent,
                                                const std::optional<DriveNode>& existing, const ProgressReport& report,
                                                std::stop_token stop = {},
                                                const std::optional<UploadIdentity>& identity = std::nullopt);
    // Ends an upload. 409 is tried once more after 1 s (on Platform::clock()); 410, or a reply that
    // is not a node, answers `fallback` as given.
    std::optional<DriveNode> commit(const std::string& uploadId, const std::optional<DriveNode>& fallback,
                                    std::stop_token stop = {});
    // Sends one chunk (chunkIndex from 1) in a multipart body written to a private temporary file,
    // which is removed before this returns, whatever the outcome.
    void uploadChunk(std::string_view bytes, std::int64_t chunkIndex, std::int64_t chunkTotal,
                     const std::string& uploadId, std::stop_token stop = {});

    // ---- The file provider extension's own calls ----
    // Only the extension links these (FileProvider/ExtensionServiceCalls.cpp). Each service request
    // follows the send rule above; every node returned has passed the placement hook.
    //
    // Where a file's contents can be fetched: GET "nodes/file/<nodeId>". Nothing for 204 or an
    // address that is not an absolute URL; a reply without "url" throws DecodingError.
    std::optional<std::string> fetchDownloadURL(const std::string& nodeId, std::stop_token stop = {});
    // The file's contents at `destination`, which a complete download replaces (a failed one
    // leaves it as it was). Without an address, an empty file for a node of no size, else
    // contentUnavailable. The address is fetched on the shared session with no credentials, over
    // https only (http on loopback hosts), redirects likewise, with an idle limit and no limit on
    // the whole transfer; a status outside 2xx is invalidResponse.
    void download(const std::string& nodeId, const std::filesystem::path& destination, std::optional<std::int64_t> size,
                  std::stop_token stop = {});
    // A new folder in `parent` (POST "nodes/modify"); a folder of that name already there is answered
    // as the new one. Refusals throw NodeModifyResponse::error's error; status 0 without a node
    // invalidResponse.
    DriveNode createFolder(const std::string& name, const DriveNode& parent, std::stop_token stop = {});
    // POST "nodes/move": the node under a new parent, or under a new name (sent in NFC). Nothing when
    // the reply holds no node or is not a node result; refusals throw.
    std::optional<DriveNode> move(const DriveNode& node, const DriveNode& newParent, std::stop_token stop = {});
    std::optional<DriveNode> rename(const DriveNode& node, const std::string& newName, std::stop_token stop = {});
    // The clock the contents downloads measure their idle limit on (nullptr: the monotonic clock).
    static void setDownloadIdleClock(std::shared_ptr<Platform::Clock> clock);

    // ---- Shared values and operations (no client needed) ----
    // The configured base URL, ending in "/api/v1/". Throws DriveServiceConfiguration::Error when
    // the service configuration is missing or wrong.
    static std::string baseURL();
    static std::string configuredAPIKey();
    static const std::string& userAgent();
    // A new configuration: the User-Agent and the configured CA file; no per-host limit.
    static Platform::Http::SessionConfiguration makeSessionConfiguration();
    static std::shared_ptr<Platform::Http::Session> sharedSession();
    // True for a 2xx answer. Only X-V4-Api-Token (and the session's User-Agent) is sent.
    static bool healthCheck(const std::string& apiToken, std::stop_token stop = {});
    // The refresh request of every client. A refused refresh token is notLoggedIn, a device code in
    // a 403 deviceRestricted; an answer that says the service could not serve now (5xx, 408, 429)
    // is http(status, body) and a failure to reach it a transport error, so the session is kept.
    static TokenPair performRefresh(const std::string& refreshToken, const std::string& apiToken,
                                    const std::optional<std::string>& deviceToken, Platform::Http::Session& session,
                                    std::stop_token stop = {});
    // The installation's drive id in this program's own defaults, made on the first read; the same
    // for the whole process also where the defaults cannot keep it.
    static std::string driveId();

    // ---- Sign-in endpoints (shared session, configured API key, no Authorization) ----
    static DriveLoginOutcome login(const std::string& domain, const std::string& loginId, const std::string& password,
                                   const std::optional<std::string>& deviceToken, std::stop_token stop = {});
    static DriveLoginOutcome verifyTwoFactorCode(const std::string& totpToken, const std::string& totpCode,
                                                 const std::optional<std::string>& deviceToken, std::stop_token stop = {});
    static DriveLoginOutcome verifyTwoFactorRecovery(const std::string& totpToken, const std::string& recoveryCode,
                                                     const std::optional<std::string>& deviceToken,
                                                     std::stop_token stop = {});
    // Answers the new device token.
    static std::string applyForDevice(const std::string& applicationToken, const std::string& message,
                                      const std::optional<std::string>& deviceToken, std::stop_token stop = {});
    static DriveSSOOutcome pollSSO(const std::string& sessionId, const std::optional<std::string>& deviceToken,
                                   std::stop_token stop = {});
    // Renews a stored session; the whole answer, holding both tokens. Status rules as performRefresh.
    static DriveLoginResponse refresh(const std::string& refreshToken, const std::optional<std::string>& deviceToken,
                                      std::stop_token stop = {});

    // The browser page of a single sign-on; nothing when the company is not one host label.
    static std::optional<std::string> ssoLoginURL(const std::string& company, const std::string& sessionId);
    // Not empty, and only the 94 printable ASCII characters.
    static bool isAllowedPassword(std::string_view text);
    // The user text for a failed login, two-factor request or single sign-on poll.
    static std::string loginErrorMessage(const std::exception& error);

private:
    // fetchIndex and fetchSubtree with the node of the folder asked for when the caller has it (the
    // full listing's top level): a base folder's children are then known as such before it is stored.
    // fetchIndex also with what becomes of the nodes of a listing the service cut short: fetchSubtree
    // lists that folder again level by level, so it has them dropped unread.
    IndexListing fetchIndex(const std::optional<std::string>& id, std::optional<std::int64_t> depth,
                            const DriveNode* folder, NodesResponse::CutNodes cutNodes, std::stop_token stop);
    std::vector<DriveNode> fetchSubtree(const std::string& id, const DriveNode* folder, std::stop_token stop);

    struct RefreshJob {
        bool done = false;
        std::optional<TokenPair> pair;
        std::exception_ptr failure;
    };
    // What a refresh job shares with the client: it outlives neither, but a job must be able to
    // store its result after every waiter has gone.
    struct State {
        mutable std::mutex mutex;
        std::condition_variable_any changed;
        std::string accessToken;
        std::string refreshToken;
        std::shared_ptr<RefreshJob> inflightRefresh;
        std::size_t waiters = 0;
        TokensUpdated onTokensUpdated;
    };

    // "X-Device-Token", only when the token is present and not empty.
    static void addDeviceToken(Platform::Http::Request& request, const std::optional<std::string>& deviceToken);
    // A sign-in POST: Content-Type, Accept, the configured API key, the device token; the JSON body.
    static Platform::Http::Request makeAuthRequest(std::string_view path, std::string jsonBody,
                                                   const std::optional<std::string>& deviceToken);
    static Platform::Http::Response sendAuthRequest(const Platform::Http::Request& request, std::stop_token stop);
    static DriveLoginOutcome loginOutcome(const Platform::Http::Response& response);
    Platform::Http::Request makeRequest(std::string method, std::string_view path, const QueryItems& queryItems) const;
    void startRefreshJob(const std::shared_ptr<RefreshJob>& job, TokenPair held);
    // Sends a prepared chunk body file by the send rule (a 401 resends the same file).
    void sendChunkBody(const std::filesystem::path& bodyFile, const std::string& boundary, const std::string& uploadId,
                       std::stop_token stop);
    // One protection call: "nodes/protect" or "nodes/unprotect".
    ProtectNodeResponse sendProtection(std::string_view path, const DriveNode& node, std::stop_token stop);
    // The one body of upload and uploadWithProgress (report may be null).
    std::optional<DriveNode> sendFile(const std::filesystem::path& file, const DriveNode& parent,
                                      const std::optional<DriveNode>& existing, const ProgressReport* report,
                                      std::stop_token stop, const std::optional<UploadIdentity>& identity);
    // Withdraws an upload, also after the caller's stop, with a short time-out of its own; every
    // outcome is ignored.
    void cancelUpload(const std::string& uploadId) noexcept;

    const std::string apiToken_;
    const std::optional<std::string> deviceToken_;
    const std::optional<RotationCoordinator> rotationCoordinator_;
    const std::shared_ptr<Platform::Http::Session> session_;
    const std::optional<NodePlacement> nodePlacement_;
    std::atomic<std::int64_t> folderDepthLimit_{fallbackFolderDepthLimit};
    mutable std::mutex placementMutex_;  // the hook sees one reply at a time
    std::shared_ptr<State> state_;
    std::mutex jobThreadMutex_;
    std::thread jobThread_;  // the last refresh job; joined before the next starts and on destruction
};
